# The optional parts of the build.  A part whose library or tool is missing
# is left out, never a failed configure; each part says at configure time
# whether it is built, in one line of the form
#
#   -- part NAME: on
#   -- part NAME: off (WHY)
#
#   quillon_part(NAME ON|OFF [WHY...])
#
# The state is also kept as QUILLON_PART_<NAME> (global property) for the
# rules that depend on a part (install, packaging).
function(quillon_part name state)
  if(state)
    message(STATUS "part ${name}: on")
    set_property(GLOBAL PROPERTY QUILLON_PART_${name} ON)
  else()
    string(JOIN " " _why ${ARGN})
    if(_why STREQUAL "")
      set(_why "not wanted")
    endif()
    message(STATUS "part ${name}: off (${_why})")
    set_property(GLOBAL PROPERTY QUILLON_PART_${name} OFF)
  endif()
endfunction()
