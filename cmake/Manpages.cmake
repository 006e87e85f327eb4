# Man pages: written in Markdown in docs/man/ and turned into roff at build
# time with go-md2man (Debian package go-md2man).  The build option defaults
# to ON when go-md2man is found; a tree without it builds everything else.
# The pages land in <build>/man/ and install, compressed (gzip -9n, as
# Debian keeps them), under share/man/manN.
find_program(QUILLON_GO_MD2MAN go-md2man)
if(QUILLON_GO_MD2MAN)
  set(_quillon_man_default ON)
else()
  set(_quillon_man_default OFF)
endif()
option(QUILLON_MANPAGES "Build the man pages with go-md2man" ${_quillon_man_default})
if(QUILLON_MANPAGES)
  quillon_part(manpages ON)
elseif(QUILLON_GO_MD2MAN)
  quillon_part(manpages OFF "QUILLON_MANPAGES=OFF")
else()
  quillon_part(manpages OFF "go-md2man was not found: install go-md2man")
endif()

# Every page built, as full paths; the install tests render each one.
set(QUILLON_MAN_PAGES "")

if(QUILLON_MANPAGES)
  if(NOT QUILLON_GO_MD2MAN)
    message(FATAL_ERROR "QUILLON_MANPAGES is ON but go-md2man was not found (apt-get install go-md2man)")
  endif()
  set(_man_src ${PROJECT_SOURCE_DIR}/docs/man)
  set(_man_out ${PROJECT_BINARY_DIR}/man)
  file(MAKE_DIRECTORY ${_man_out})
  find_program(QUILLON_GZIP gzip REQUIRED)

  # page name and section, the Markdown source, and an optional document of
  # docs/ that forms the page's body.
  set(_pages
    "quillon|1|quillon.1.md|"
    "mfutil|1|mfutil.1.md|"
    "fwlog|1|fwlog.1.md|"
    "optionc|3|optionc.3.md|"
    "optionc|5|optionc.5.md|${PROJECT_SOURCE_DIR}/docs/message-file-format.md")
  if(TARGET mfbridge)
    list(APPEND _pages "mfbridge|1|mfbridge.1.md|")
  endif()
  if(TARGET mfapply)
    list(APPEND _pages "mfapply|1|mfapply.1.md|${PROJECT_SOURCE_DIR}/docs/postgresql.md")
  endif()
  foreach(_entry IN LISTS _pages)
    string(REPLACE "|" ";" _f "${_entry}")
    list(GET _f 0 _name)
    list(GET _f 1 _section)
    list(GET _f 2 _src)
    list(GET _f 3 _body)
    set(_out ${_man_out}/${_name}.${_section})
    set(_args -DMD2MAN=${QUILLON_GO_MD2MAN} -DSRC=${_man_src}/${_src} -DOUT=${_out}
              -DVERSION=${PROJECT_VERSION})
    set(_deps ${_man_src}/${_src} ${PROJECT_SOURCE_DIR}/cmake/md2man.cmake)
    if(_body)
      list(APPEND _args -DBODY=${_body})
      list(APPEND _deps ${_body})
    endif()
    add_custom_command(OUTPUT ${_out} ${_out}.gz
      COMMAND ${CMAKE_COMMAND} ${_args} -P ${PROJECT_SOURCE_DIR}/cmake/md2man.cmake
      COMMAND ${QUILLON_GZIP} -9nkf ${_out}
      DEPENDS ${_deps}
      COMMENT "Man page ${_name}(${_section})"
      VERBATIM)
    list(APPEND QUILLON_MAN_PAGES ${_out})
    list(APPEND _man_gz ${_out}.gz)
    install(FILES ${_out}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_section})
  endforeach()
  add_custom_target(man ALL DEPENDS ${QUILLON_MAN_PAGES} ${_man_gz})
endif()
