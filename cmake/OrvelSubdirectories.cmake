# Adds the named sub-folders in order. A folder with a CMakeLists.txt that is not named
# stops the configuration, so a new module cannot silently go unbuilt.
function(orvel_add_subdirectories)
  foreach(child IN LISTS ARGN)
    add_subdirectory(${child})
  endforeach()
  file(GLOB present LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*")
  foreach(child IN LISTS present)
    if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${child}" AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt"
       AND NOT child IN_LIST ARGN)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${child} has a CMakeLists.txt but is not listed here")
    endif()
  endforeach()
endfunction()
