# The client library's Debian packages, made by the same cpack run as corvane-server:
# libcorvane-client1 (component "library": the shared library) and libcorvane-client-dev
# (component "development": headers, static library, CMake and pkg-config files).
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server library development)
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME corvane-server)
# A component's package takes no long description from CPACK_PACKAGE_DESCRIPTION, and each
# would begin with the summary of CPACK_PACKAGE_DESCRIPTION_SUMMARY: every package here names
# its summary in the first line of its own description.
set(CPACK_DEBIAN_SERVER_DESCRIPTION
  "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libcorvane-client1)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "client library for CorvaneServer\n"
  "The C++ library that connects a program to a CorvaneServer over TLS 1.3: the\n"
  "handshake, the server's information, and a connection kept alive with pings and\n"
  "heartbeats. This package holds the shared library.")
# Programs built against 1.x run with any later 1.y (docs/client-library.md).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libcorvane-client-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "client library for CorvaneServer (development files)\n"
  "The C++ library that connects a program to a CorvaneServer over TLS 1.3: the\n"
  "handshake, the server's information, and a connection kept alive with pings and\n"
  "heartbeats. This package holds the headers, the static library, and the files\n"
  "that find the library for CMake (find_package(CorvaneClient)) and pkg-config.")
# Beside the shared library of its own build: what a program that links the static library,
# or finds the package with CMake, needs.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "libcorvane-client1 (= ${CPACK_PACKAGE_VERSION}), libssl-dev, libcbor-dev, libfmt-dev")
foreach(component LIBRARY DEVELOPMENT)
  string(JOIN "" CPACK_DEBIAN_${component}_DESCRIPTION ${CPACK_DEBIAN_${component}_DESCRIPTION})
endforeach()

foreach(package libcorvane-client1 libcorvane-client-dev)
  if(package STREQUAL "libcorvane-client1")
    set(component library)
  else()
    set(component development)
  endif()
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz
    ${packaging_dir}/debian/copyright
    DESTINATION share/doc/${package} COMPONENT ${component})
endforeach()
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${packaging_dir}/debian/library/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DropLdconfigScripts.cmake)
install(FILES ${packaging_dir}/debian/library/lintian-overrides
  DESTINATION share/lintian/overrides RENAME libcorvane-client1 COMPONENT library)

# Stripped as Debian strips libraries: the shared one of the compiler's notes too (its symbols
# went with the programs' strip), the static one of debug information and notes.
set(installed_lib "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}")
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
      \"${installed_lib}/$<TARGET_FILE_NAME:corvane_client_shared>\" COMMAND_ERROR_IS_FATAL ANY)
  endif()" COMPONENT library)
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --remove-section=.comment
      --remove-section=.note --enable-deterministic-archives
      \"${installed_lib}/${CORVANE_CLIENT_STATIC_NAME}\" COMMAND_ERROR_IS_FATAL ANY)
  endif()" COMPONENT development)
