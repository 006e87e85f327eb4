# check_includes.cmake - fails when a source file includes a header that its
# module may not use.  Run as: cmake -DROOT=<source tree> -P check_includes.cmake
#
# Project headers are included by their path from the source root
# ("capture/capc_internal.h"), except a library's public headers, which live in its
# include/ folder and are included by name: "optionc.h" (msgfile/include),
# "fwutil.h" (fwutil/include); below, "M:public" stands for every header of
# M/include.  "quillon/version.h" is generated and open to everyone.  A
# header beside the including file is its own module's.
#
# Layers, lowest first; each may use its own headers and those listed:
#   base/      nothing else
#   msgfile/   base/
#   fwutil/    base/
#   capture/   base/, msgfile's public headers
#   driver/    base/, the public headers of msgfile, fwutil and capture
#              (capture's inside, capture/*.h, is closed to it)
# The forward-log library is the driver's alone, so capture may not include
# fwutil.h, and in the driver only its adapter (driver/fwlib.h, fwlib.cpp)
# does; nothing includes driver/.
#
# Programs (every other top folder, and msgfile/mfutil/) use their own
# headers and the libraries' public ones (msgfile's and capture's include/
# folders), what the helper programs share (progs/include) and
# quillon/version.h.  mfutil is the message-file library's own
# tool (it links the library's internal target) and may also read the
# format's internal headers named below.
#
# tests/ and bench/ look inside the modules they measure and are not checked.
if(NOT ROOT)
  message(FATAL_ERROR "ROOT (the source tree) is not set")
endif()

set(_allowed_base "base/")
set(_allowed_msgfile "msgfile/;msgfile:public;base/")
set(_allowed_fwutil "fwutil/;fwutil:public;base/;quillon/version.h")
set(_allowed_capture "capture/;capture:public;base/;msgfile:public")
set(_allowed_driver
    "driver/;base/;msgfile:public;fwutil:public;capture:public;quillon/version.h")
set(_allowed_mfutil
    "msgfile/mfutil/;msgfile:public;quillon/version.h;msgfile/tmf_format.h;msgfile/tmf_repair.h")
set(_allowed_program "msgfile:public;capture:public;progs:public;quillon/version.h")

# The public headers: every file under a top folder's include/.
file(GLOB_RECURSE _public_files RELATIVE ${ROOT} ${ROOT}/*/include/*.h)
set(_public_names "")
foreach(_p IN LISTS _public_files)
  if(_p MATCHES "^(tests|bench|build[^/]*)/")
    continue()
  endif()
  string(REGEX MATCH "^[^/]+" _pm "${_p}")
  string(REGEX REPLACE "^[^/]+/include/" "" _pn "${_p}")
  list(APPEND _public_names "${_pn}")
  set(_public_of_${_pn} ${_pm})
endforeach()

# Only the project's own folders: not tests, benchmarks or build trees.
include(${CMAKE_CURRENT_LIST_DIR}/project_sources.cmake)
project_sources(_sources ${ROOT})

set(_problems "")
set(_checked 0)
foreach(_file IN LISTS _sources)
  string(REGEX MATCH "^[^/]+" _top "${_file}")
  if(_file MATCHES "^msgfile/mfutil/")
    set(_module mfutil)
  elseif(_top MATCHES "^(base|msgfile|fwutil|capture|driver)$")
    set(_module ${_top})
  else()
    set(_module program)
  endif()
  set(_allowed ${_allowed_${_module}})
  # In the driver only its adapter for the forward-log library calls it.
  if(_module STREQUAL "driver" AND NOT _file MATCHES "^driver/fwlib\\.(h|cpp)$")
    list(REMOVE_ITEM _allowed fwutil:public)
  endif()
  if(_module STREQUAL "program")
    list(APPEND _allowed "${_top}/")
  endif()
  get_filename_component(_dir ${ROOT}/${_file} DIRECTORY)

  file(STRINGS ${ROOT}/${_file} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  math(EXPR _checked "${_checked} + 1")
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" _inc "${_line}")
    if(EXISTS ${_dir}/${_inc} AND NOT _inc MATCHES "/")
      continue()  # a header beside the file
    endif()
    set(_ok FALSE)
    set(_shown "${_inc}")
    list(FIND _public_names "${_inc}" _at)
    if(_at GREATER -1)
      set(_inc "${_public_of_${_inc}}:public")
    endif()
    foreach(_a IN LISTS _allowed)
      if(_a MATCHES "/$")
        string(LENGTH "${_a}" _n)
        string(SUBSTRING "${_inc}" 0 ${_n} _head)
        if(_head STREQUAL _a)
          set(_ok TRUE)
        endif()
      elseif(_inc STREQUAL _a)
        set(_ok TRUE)
      endif()
    endforeach()
    if(NOT _ok)
      string(APPEND _problems "  ${_file}: #include \"${_shown}\" (not open to ${_module})\n")
    endif()
  endforeach()
endforeach()

if(_checked EQUAL 0)
  message(FATAL_ERROR "no source files found under ${ROOT}")
endif()
if(_problems)
  message(FATAL_ERROR "Includes against the layering:\n${_problems}")
endif()
message(STATUS "${_checked} source files include only what their layer may use")
