# The include roots (OrvelIncludeRoots.cmake) let a library see only the libraries it
# links, but the compiler looks a quoted include up in the including file's own folder
# before any root: "updater/datetime.hpp" from src/framework/core.cpp, or
# "../desktop_updates/limits.hpp" from src/sys, would build without the link. This check
# refuses such includes, so that only the roots decide what a library sees:
#   - in src/, every quoted include starts from a library's folder (a folder of src/);
#   - in tests/, bench/ and tools/, a quoted include is a bare file name (a file beside it,
#     or in an include folder of their own such as tests/support) or starts from a
#     library's folder;
#   - none has a "." or ".." component, and none that names a folder is found relative to
#     the including file.
#
# Included by the top CMakeLists.txt, orvel_check_includes() makes every target of the
# build wait for the check, which runs again whenever a checked file changes. Run as a
# script (cmake -DROOT=<source folder> [-DSTAMP=<file>] -P OrvelIncludeCheck.cmake), it
# names each file, line and rule broken and fails, or writes STAMP.

set(ORVEL_INCLUDE_CHECK_TREES src tests bench tools)
set(ORVEL_INCLUDE_CHECK_EXTENSIONS cpp hpp c h hpp.in)

function(orvel_include_check_files root out)
  set(patterns "")
  foreach(tree IN LISTS ORVEL_INCLUDE_CHECK_TREES)
    foreach(extension IN LISTS ORVEL_INCLUDE_CHECK_EXTENSIONS)
      list(APPEND patterns "${root}/${tree}/*.${extension}")
    endforeach()
  endforeach()
  file(GLOB_RECURSE files RELATIVE "${root}" ${ARGN} ${patterns})
  list(SORT files)
  set(${out} "${files}" PARENT_SCOPE)
endfunction()

if(NOT CMAKE_SCRIPT_MODE_FILE)
  # Every target in <dir> and the folders below it.
  function(orvel_targets_below dir out)
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    get_property(children DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    foreach(child IN LISTS children)
      orvel_targets_below("${child}" more)
      list(APPEND targets ${more})
    endforeach()
    set(${out} "${targets}" PARENT_SCOPE)
  endfunction()

  # Call last in the top CMakeLists.txt, once every target exists.
  function(orvel_check_includes)
    # A file added later re-runs the configuration, so the check sees it too.
    orvel_include_check_files("${PROJECT_SOURCE_DIR}" files CONFIGURE_DEPENDS)
    list(TRANSFORM files PREPEND "${PROJECT_SOURCE_DIR}/")
    set(stamp "${PROJECT_BINARY_DIR}/orvel_include_check.stamp")
    add_custom_command(
      OUTPUT "${stamp}"
      COMMAND "${CMAKE_COMMAND}" "-DROOT=${PROJECT_SOURCE_DIR}" "-DSTAMP=${stamp}"
              -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
      DEPENDS ${files} "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
      COMMENT "Checking that every project include starts from a library's folder"
      VERBATIM)
    add_custom_target(orvel_include_check DEPENDS "${stamp}")
    orvel_targets_below("${PROJECT_SOURCE_DIR}" targets)
    foreach(target IN LISTS targets)
      add_dependencies(${target} orvel_include_check)
    endforeach()
  endfunction()
  return()
endif()

cmake_minimum_required(VERSION 3.25)
if(NOT ROOT)
  message(FATAL_ERROR "OrvelIncludeCheck.cmake: ROOT is not set")
endif()

file(GLOB children LIST_DIRECTORIES true RELATIVE "${ROOT}/src" "${ROOT}/src/*")
set(libraries "")
foreach(child IN LISTS children)
  if(IS_DIRECTORY "${ROOT}/src/${child}")
    list(APPEND libraries "${child}")
  endif()
endforeach()
list(TRANSFORM libraries APPEND "/" OUTPUT_VARIABLE folders)
list(JOIN folders " " folders)
set(start "a project include starts from a library's folder (${folders})")

orvel_include_check_files("${ROOT}" files)
set(failures 0)
foreach(file IN LISTS files)
  file(STRINGS "${ROOT}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  if(NOT includes)
    continue()
  endif()
  get_filename_component(folder "${ROOT}/${file}" DIRECTORY)
  string(REGEX MATCH "^[^/]+" tree "${file}")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" path "${line}")
    string(REGEX MATCH "^[^/]+" first "${path}")
    set(rule "")
    if(path MATCHES "(^|/)\\.\\.?(/|$)")
      set(rule "${start}, never from \".\" or \"..\"")
    elseif(NOT path MATCHES "/" AND tree STREQUAL "src")
      set(rule "${start}, in src/ never from the including file's own folder")
    elseif(path MATCHES "/" AND NOT first IN_LIST libraries)
      set(rule "${start}, and \"${first}/\" is not one")
    elseif(path MATCHES "/" AND EXISTS "${folder}/${path}")
      set(rule "${start}, but this path is also found beside the including file, which the compiler searches first")
    endif()
    if(rule)
      # The line number, looked for only on a line that breaks a rule.
      file(READ "${ROOT}/${file}" text)
      string(FIND "${text}" "${line}" offset)
      string(SUBSTRING "${text}" 0 ${offset} before)
      string(REGEX MATCHALL "\n" breaks "${before}")
      list(LENGTH breaks number)
      math(EXPR number "${number} + 1")
      message("${file}:${number}: #include \"${path}\": ${rule}")
      math(EXPR failures "${failures} + 1")
    endif()
  endforeach()
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} include(s) above could reach past the include roots")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
