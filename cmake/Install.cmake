# What an install adds besides the programs, libraries and headers that the
# modules install themselves: the documentation under share/doc/quillon (with
# the copyright file and the changelog), the configuration folder with the
# example configuration and the logrotate file, the systemd units and the
# sysusers entry.
set(QUILLON_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/quillon)

file(GLOB _quillon_docs ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${_quillon_docs} DESTINATION ${QUILLON_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/debian/copyright DESTINATION ${QUILLON_DOCDIR})

# The changelog, debian/changelog compressed as Debian keeps it (gzip -n: no
# name or time in it, so the same release gives the same bytes).  The
# packages install it themselves, as changelog.Debian.gz of each.
find_program(QUILLON_GZIP gzip REQUIRED)
set(_changelog ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${_changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
  COMMAND ${QUILLON_GZIP} -9nc ${PROJECT_SOURCE_DIR}/debian/changelog > ${_changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/debian/changelog
  VERBATIM)
add_custom_target(quillon_changelog ALL DEPENDS ${_changelog})
install(FILES ${_changelog} DESTINATION ${QUILLON_DOCDIR})

# The configuration folder: /etc for the prefix /usr (the packages), etc/
# under any other prefix, worked out when the install runs (so
# `cmake --install --prefix P` gets its own).  The example configurations
# are not named *.conf, so neither is ever an instance of its own.
set(_examples "\"${PROJECT_SOURCE_DIR}/packaging/quillon.conf.example\"")
if(TARGET mfapply)
  string(APPEND _examples " \"${PROJECT_SOURCE_DIR}/packaging/mfapply.conf.example\"")
endif()
install(CODE "
  if(\"\${CMAKE_INSTALL_PREFIX}\" STREQUAL \"/usr\")
    set(_etc /etc)
  else()
    set(_etc \"\${CMAKE_INSTALL_PREFIX}/etc\")
  endif()
  file(INSTALL DESTINATION \"\${_etc}/quillon\" TYPE FILE
    FILES ${_examples})
  file(INSTALL DESTINATION \"\${_etc}/logrotate.d\" TYPE FILE
    FILES \"${PROJECT_SOURCE_DIR}/packaging/quillon.logrotate\" RENAME quillon)
")

# systemd looks for units and sysusers entries under lib/ of the prefix
# (/usr/lib/systemd/system for a package), not in the multiarch library
# folder.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/quillon.sysusers
  DESTINATION lib/sysusers.d RENAME quillon.conf)

# The units name the programs by their full paths: /usr/bin/... in the
# sources, the installed programs' path in the installed copies, worked out
# when the install runs.  A build without libsystemd sends no notifications,
# so its quillon unit is Type=simple.
set(_units quillon@.service)
if(TARGET mfbridge)
  list(APPEND _units mfbridge-publish@.service mfbridge-land@.service)
endif()
if(TARGET mfapply)
  list(APPEND _units mfapply-pg@.service)
endif()
get_property(_notify GLOBAL PROPERTY QUILLON_PART_notifications)
set(_type_fix "")
if(NOT _notify)
  set(_type_fix "string(REPLACE \"\\nType=notify\\n\" \"\\nType=simple\\n\" _text \"\${_text}\")")
endif()
foreach(_unit IN LISTS _units)
  install(CODE "
    set(_bindir \"${CMAKE_INSTALL_BINDIR}\")
    if(NOT IS_ABSOLUTE \"\${_bindir}\")
      set(_bindir \"\${CMAKE_INSTALL_PREFIX}/\${_bindir}\")
    endif()
    file(READ \"${PROJECT_SOURCE_DIR}/packaging/${_unit}\" _text)
    string(REPLACE \"=/usr/bin/\" \"=\${_bindir}/\" _text \"\${_text}\")
    ${_type_fix}
    # One staging copy per destination, so installs into several prefixes
    # at once (tests, the package build) do not overwrite each other's.
    string(MD5 _key \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    set(_staged \"${PROJECT_BINARY_DIR}/packaging/\${_key}/${_unit}\")
    file(WRITE \"\${_staged}\" \"\${_text}\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
      FILES \"\${_staged}\")
    file(REMOVE_RECURSE \"${PROJECT_BINARY_DIR}/packaging/\${_key}\")
  ")
endforeach()
