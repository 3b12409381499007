# `make package`: a Debian package of what `make install` installs, under /usr (CPack's DEB
# generator).  Its run-time dependencies are read off the programs and libraries by
# dpkg-shlibdeps (libsystemd for zorpd, the NATS C library for zpbridge), and, as it carries
# shared libraries, CPack's maintainer scripts run ldconfig when it is installed or removed.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zorpapi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "ZORPAPI developers <zorpapi@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ZORPAPI: the ZORP environment's application programming interface for Linux")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "External functions, subcommand and exit handlers, the macrospace and external data queues,\n"
    "shared by every process of a user through a host layer of shared segments, system queues,\n"
    "exit lists and modules. With zorpd, zorpctl, zpsubcom, zpbridge, the headers, pkg-config and\n"
    "CMake files, the manual, the examples and a systemd user unit.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package's own libraries resolve through the run path $ORIGIN/../lib, not a system path.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
