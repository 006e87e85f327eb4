# What an install adds besides the programs, libraries and headers that the
# modules install themselves: the documentation under share/doc/quillon, the
# systemd unit and its sysusers entry, and the example files of the service.
set(QUILLON_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/quillon)

file(GLOB _quillon_docs ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${_quillon_docs} DESTINATION ${QUILLON_DOCDIR})
install(FILES
    ${PROJECT_SOURCE_DIR}/packaging/quillon.conf.example
    ${PROJECT_SOURCE_DIR}/packaging/quillon.logrotate
  DESTINATION ${QUILLON_DOCDIR}/examples)

# systemd looks for units and sysusers entries under lib/ of the prefix
# (/usr/lib/systemd/system for a package), not in the multiarch library
# folder.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/quillon.sysusers
  DESTINATION lib/sysusers.d RENAME quillon.conf)
# The unit names the program by its full path: /usr/bin/quillon in the
# source, the installed program's path in the installed copy, worked out
# when the install runs (so `cmake --install --prefix P` and cpack get
# their own prefix).
install(CODE "
  set(_bindir \"${CMAKE_INSTALL_BINDIR}\")
  if(NOT IS_ABSOLUTE \"\${_bindir}\")
    set(_bindir \"\${CMAKE_INSTALL_PREFIX}/\${_bindir}\")
  endif()
  file(READ \"${PROJECT_SOURCE_DIR}/packaging/quillon@.service\" _unit)
  string(REPLACE \"/usr/bin/quillon\" \"\${_bindir}/quillon\" _unit \"\${_unit}\")
  # One staging copy per destination, so installs into several prefixes
  # at once (tests, cpack) do not overwrite each other's.
  string(MD5 _key \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(_staged \"${PROJECT_BINARY_DIR}/packaging/\${_key}/quillon@.service\")
  file(WRITE \"\${_staged}\" \"\${_unit}\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
    FILES \"\${_staged}\")
  file(REMOVE_RECURSE \"${PROJECT_BINARY_DIR}/packaging/\${_key}\")
")
