# project_sources.cmake - the project's own source files, for the layer
# checks: every C and C++ file under ROOT outside the tests, benchmarks,
# build trees (also one inside a folder of the sources) and the folders
# that hold no code.  Included by check_includes.cmake and check_reader.cmake.
function(project_sources out root)
  file(GLOB_RECURSE _all RELATIVE ${root}
       ${root}/*.h ${root}/*.hpp ${root}/*.c ${root}/*.cc ${root}/*.cpp)
  set(_kept "")
  foreach(_file IN LISTS _all)
    if(_file MATCHES "^(tests|bench|build[^/]*|cmake|packaging|samples|scripts|docs)/" OR
       NOT _file MATCHES "/")
      continue()
    endif()
    string(REGEX MATCH "^[^/]+" _top "${_file}")
    if(EXISTS ${root}/${_top}/CMakeCache.txt)
      continue()  # a build tree inside the sources
    endif()
    list(APPEND _kept "${_file}")
  endforeach()
  set(${out} "${_kept}" PARENT_SCOPE)
endfunction()
