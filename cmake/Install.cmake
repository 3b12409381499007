# What `cmake --install` (and `make install`) puts under the prefix.  Everything installed finds
# the rest relative to itself, so the tree may be staged with DESTDIR or moved.
include(CMakePackageConfigHelpers)

install(FILES ${PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)

# The libraries: libNAME.so.1.0.0 and libNAME.so.1 at run time, libNAME.so for linking.
install(TARGETS zphost zorpapi EXPORT ZorpApiTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS zorpinit zorp
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development)

# Module loading finds a module NAME as NAME.so or libNAME.so beside libzphost.so: the run time
# has NAME.so -> libNAME.so.1 for the modules that are loaded by name (the keeper loads ZORPAPI,
# zorpd loads ZORPINIT, the macrospace loads ZORP), so it needs no development files.
set(module_links ${CMAKE_BINARY_DIR}/module-links)
file(MAKE_DIRECTORY ${module_links})
foreach(module zorpapi zorpinit zorp)
  file(CREATE_LINK lib${module}.so.${PROJECT_VERSION_MAJOR} ${module_links}/${module}.so SYMBOLIC)
  install(FILES ${module_links}/${module}.so DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime)
endforeach()

# The programs a user runs (each one that this tree builds).
foreach(program zorpd zpsubcom zorpctl zpbridge)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
  endif()
endforeach()
# The message file, which the host looks for in PREFIX/share/zorpapi.
install(FILES ${MESSAGE_FILES} DESTINATION ${CMAKE_INSTALL_DATADIR}/zorpapi COMPONENT Runtime)

# Every manual page in man/ goes to the section its suffix names.
file(GLOB MAN_PAGES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/man/*.[1-8])
foreach(page ${MAN_PAGES})
  string(REGEX MATCH "[1-8]$" section ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT Documentation)
endforeach()

# The systemd user unit for zorpd, written at install time (cmake/InstallUserUnit.cmake.in).
set(ZORP_SYSTEMD_USER_UNIT_DIR "" CACHE PATH
    "Where the systemd user unit goes (relative: under the prefix); empty: chosen by the prefix")
configure_file(${CMAKE_SOURCE_DIR}/cmake/InstallUserUnit.cmake.in ${CMAKE_BINARY_DIR}/InstallUserUnit.cmake @ONLY)
install(SCRIPT ${CMAKE_BINARY_DIR}/InstallUserUnit.cmake COMPONENT Runtime)

# pkg-config: `pkg-config --cflags --libs zorpapi`.  The prefix is found from the file's own
# place, so a staged or moved tree still answers with its own paths.
configure_file(${CMAKE_SOURCE_DIR}/cmake/zorpapi.pc.in ${CMAKE_BINARY_DIR}/zorpapi.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/zorpapi.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT Development)

# CMake: find_package(ZorpApi) gives ZorpApi::zorpapi (which brings ZorpApi::zphost with it).
set(cmake_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/ZorpApi)
install(EXPORT ZorpApiTargets NAMESPACE ZorpApi:: DESTINATION ${cmake_package_dir}
        COMPONENT Development)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/ZorpApiConfig.cmake.in
  ${CMAKE_BINARY_DIR}/ZorpApiConfig.cmake INSTALL_DESTINATION ${cmake_package_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/ZorpApiConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/ZorpApiConfig.cmake ${CMAKE_BINARY_DIR}/ZorpApiConfigVersion.cmake
        DESTINATION ${cmake_package_dir} COMPONENT Development)

# The examples, as sources: each file's head comment gives its own build line.
file(GLOB EXAMPLE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/examples/*.c)
install(FILES ${EXAMPLE_SOURCES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT Documentation)

# The Python package zorpapi, where the prefix's Python finds it (cmake/InstallPython.cmake.in).
list(TRANSFORM PYTHON_PACKAGE_SOURCES REPLACE "(.+)" "\"\\1\"" OUTPUT_VARIABLE PYTHON_PACKAGE_SOURCES_QUOTED)
list(JOIN PYTHON_PACKAGE_SOURCES_QUOTED " " PYTHON_PACKAGE_SOURCES_QUOTED)
configure_file(${CMAKE_SOURCE_DIR}/cmake/InstallPython.cmake.in ${CMAKE_BINARY_DIR}/InstallPython.cmake @ONLY)
install(SCRIPT ${CMAKE_BINARY_DIR}/InstallPython.cmake COMPONENT Runtime)
