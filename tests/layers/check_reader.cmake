# check_reader.cmake - fails when a program's source calls the message-file
# library's look-ahead read or its consume of records seen (tmf_freadv,
# tmf_consume_at) itself.  The acknowledged reading of a message file is
# written once, in progs/ (acked_reader.h), and every program that carries
# records on reads through it.  liboptionc and its own tool are not
# programs of that kind.  Run as: cmake -DROOT=<source tree> -P check_reader.cmake
if(NOT ROOT)
  message(FATAL_ERROR "ROOT (the source tree) is not set")
endif()

file(GLOB_RECURSE _sources RELATIVE ${ROOT}
     ${ROOT}/*.h ${ROOT}/*.hpp ${ROOT}/*.c ${ROOT}/*.cc ${ROOT}/*.cpp)
set(_problems "")
set(_checked 0)
foreach(_file IN LISTS _sources)
  if(_file MATCHES "^(tests|bench|build[^/]*|cmake|packaging|samples|scripts|docs|progs|msgfile|base|fwutil|capture|driver)/" OR
     NOT _file MATCHES "/")
    continue()
  endif()
  string(REGEX MATCH "^[^/]+" _top "${_file}")
  if(EXISTS ${ROOT}/${_top}/CMakeCache.txt)
    continue()  # a build tree inside the sources
  endif()
  math(EXPR _checked "${_checked} + 1")
  file(STRINGS ${ROOT}/${_file} _calls REGEX "tmf_(freadv|consume_at)[ \t]*\\(")
  foreach(_line IN LISTS _calls)
    string(STRIP "${_line}" _line)
    string(APPEND _problems "  ${_file}: ${_line}\n")
  endforeach()
endforeach()

if(_checked EQUAL 0)
  message(FATAL_ERROR "no program sources found under ${ROOT}")
endif()
if(_problems)
  message(FATAL_ERROR "Programs that read ahead or consume records themselves instead of "
                      "through progs/acked_reader.h:\n${_problems}")
endif()
message(STATUS "${_checked} program sources read message files through the acknowledged reader")
