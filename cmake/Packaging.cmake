# The Debian package: `cpack -G DEB` in a build tree (or
# `cpack --config <build>/CPackConfig.cmake -G DEB -B <dir>`).  It holds what
# an install holds, under /usr and /etc: programs, libraries, header,
# pkg-config and CMake package files, the Python package, man pages,
# documentation, the configuration folder, the logrotate file and the systemd
# units.  The name and version come from the project; the dependencies are
# worked out from the shared libraries the programs need (dpkg-shlibdeps,
# from dpkg-dev), and the Python one from the interpreter the package was
# built for.  The programs and libraries are stripped; their debug symbols go
# into quillon-dbgsym_VERSION_ARCH.ddeb beside the package (by build id, as
# Debian's own -dbgsym packages hold them).  packaging/debian/ holds the
# maintainer scripts, the conffiles list, the ldconfig trigger, the copyright
# file and the changelog; packaging/lintian-overrides the lintian remarks
# kept on purpose, each with its reason.
set(CPACK_PACKAGE_NAME quillon)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quillon")
set(CPACK_PACKAGE_CONTACT "Quillon maintainers <quillon@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "change capture for the Eloquence database forward log")
# The long description, a line each; cpack puts the summary before it.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Quillon follows the Eloquence database's forward log and copies every"
  "insert, update and delete that a capture file's dataset patterns select"
  "into message files (liboptionc) or ASCII text files.  The package holds"
  "the quillon daemon with its systemd units, the message-file library"
  "liboptionc with its header and Python package, the mfutil and mfbridge"
  "tools, and a stand-in forward-log library with its writer fwlog.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Stripped by the debug-symbol split below.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# liboptionc's shlibs entry; dpkg-shlibdeps finds the stand-in libfwutil in
# the staging tree through the programs' relative runtime path.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(_quillon_depends "")
if(TARGET pyoptionc)
  # The extension module is built for one interpreter's ABI.
  string(REPLACE "." ";" _pyv "${QUILLON_PYTHON_VERSION}")
  list(GET _pyv 0 _pymajor)
  list(GET _pyv 1 _pyminor)
  math(EXPR _pynext "${_pyminor} + 1")
  set(_quillon_depends "python3 (>= ${_pymajor}.${_pyminor}~), python3 (<< ${_pymajor}.${_pynext})")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_quillon_depends}")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "logrotate")

# The control files: the lintian overrides travel in the package's data
# (usr/share/lintian/overrides/quillon).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm
  ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
  ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME quillon)

include(CPack)
