# Every library sees only the headers of the libraries it links. A target's include root
# is a folder of the build tree that holds one entry, named like the source folder, which
# points at src/<folder>: includes keep their "<folder>/<file>.hpp" spelling, and a folder
# whose library is not linked is simply not there, so its include fails to build.

# orvel_include_root(<out-var> <folder> [EXCLUDE <sub-folder>...])
#
# Makes the include root for src/<folder> and sets <out-var> to its path. With EXCLUDE the
# entry is a real folder of links, one per header and sub-folder of src/<folder>, leaving
# out the sub-folders that are libraries of their own.
function(orvel_include_root out folder)
  cmake_parse_arguments(PARSE_ARGV 2 ARG "" "" "EXCLUDE")
  string(REPLACE "/" "_" name "${folder}")
  set(root "${CMAKE_CURRENT_BINARY_DIR}/include_${name}")
  set(source "${PROJECT_SOURCE_DIR}/src/${folder}")
  set(entry "${root}/${folder}")
  get_filename_component(parent "${entry}" DIRECTORY)
  file(MAKE_DIRECTORY "${parent}")
  # The entry changes kind when a sub-folder becomes a library of its own (or stops
  # being one); never write links through an old link into the sources.
  if(IS_SYMLINK "${entry}" AND ARG_EXCLUDE)
    file(REMOVE "${entry}")
  elseif(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}" AND NOT ARG_EXCLUDE)
    file(REMOVE_RECURSE "${entry}")
  endif()
  if(NOT ARG_EXCLUDE)
    file(CREATE_LINK "${source}" "${entry}" SYMBOLIC)
  else()
    file(MAKE_DIRECTORY "${entry}")
    # A header added or removed later re-runs the configuration, which renews the links.
    file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS RELATIVE "${source}" "${source}/*")
    foreach(child IN LISTS children)
      if(child IN_LIST ARG_EXCLUDE)
        continue()
      endif()
      if(IS_DIRECTORY "${source}/${child}" OR child MATCHES "\\.(h|hpp)$")
        file(CREATE_LINK "${source}/${child}" "${entry}/${child}" SYMBOLIC)
      endif()
    endforeach()
    file(GLOB links LIST_DIRECTORIES true "${entry}/*")
    foreach(link IN LISTS links)
      if(IS_SYMLINK "${link}" AND NOT EXISTS "${link}")
        file(REMOVE "${link}")
      endif()
    endforeach()
  endif()
  # clang-tidy takes a header's configuration from the folders above the path the header
  # was included by: give the folders made here the .clang-tidy of their source folders.
  set(made "${folder}")
  if(NOT ARG_EXCLUDE)
    get_filename_component(made "${folder}" DIRECTORY)
  endif()
  while(made)
    if(EXISTS "${PROJECT_SOURCE_DIR}/src/${made}/.clang-tidy")
      file(CREATE_LINK "${PROJECT_SOURCE_DIR}/src/${made}/.clang-tidy" "${root}/${made}/.clang-tidy" SYMBOLIC)
    endif()
    get_filename_component(made "${made}" DIRECTORY)
  endwhile()
  set(${out} "${root}" PARENT_SCOPE)
endfunction()

# orvel_own_headers(<target> <folder> [EXCLUDE <sub-folder>...])
#
# Gives <target> the include root of src/<folder>, for itself and every target that links
# it (INTERFACE for an interface library).
function(orvel_own_headers target folder)
  orvel_include_root(root "${folder}" ${ARGN})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE "${root}")
  else()
    target_include_directories(${target} PUBLIC "${root}")
  endif()
endfunction()
