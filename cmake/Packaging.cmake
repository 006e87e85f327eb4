# The Debian package: `cpack -G DEB` in a build tree (or
# `cpack --config <build>/CPackConfig.cmake -G DEB -B <dir>`).  It holds what
# an install holds, under /usr: programs, libraries, header, pkg-config and
# CMake package files, man pages, documentation and the systemd unit.  The
# name and version come from the project; the dependencies are worked out
# from the shared libraries the programs need (dpkg-shlibdeps, from
# dpkg-dev).
set(CPACK_PACKAGE_NAME quillon)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quillon")
set(CPACK_PACKAGE_CONTACT "Quillon maintainers <quillon@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "change capture for the Eloquence database forward log")
set(CPACK_PACKAGE_DESCRIPTION
  "Quillon follows the Eloquence database's forward log and copies every insert, update and delete that a capture file's dataset patterns select into message files (liboptionc) or ASCII text files.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES OFF)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The project's own libraries are in the package; dpkg-shlibdeps finds them
# in the staging tree through the programs' relative runtime path.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
