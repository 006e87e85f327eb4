# check_reader.cmake - fails when a program's source calls the message-file
# library's look-ahead read or its consume of records seen (tmf_freadv,
# tmf_consume_at) itself.  The acknowledged reading of a message file is
# written once, in progs/ (acked_reader.h), and every program that carries
# records on reads through it.  liboptionc and its own tool are not
# programs of that kind.  Run as: cmake -DROOT=<source tree> -P check_reader.cmake
if(NOT ROOT)
  message(FATAL_ERROR "ROOT (the source tree) is not set")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/project_sources.cmake)
project_sources(_sources ${ROOT})
set(_problems "")
set(_checked 0)
foreach(_file IN LISTS _sources)
  if(_file MATCHES "^(progs|msgfile|base|fwutil|capture|driver)/")
    continue()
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
