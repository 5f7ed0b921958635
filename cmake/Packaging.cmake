# The Debian package: `make package` (cpack -G DEB) in the build directory.
# The project's maintainers as its commits name them.
set(CORVANE_PACKAGE_MAINTAINER
  "Seed 7a390b35 maintainers <maintainers@users.noreply.c-seed-7a390b35.example>"
  CACHE STRING "Maintainer field of the Debian package")
set(CORVANE_SYSTEMD_UNIT_DIR "/lib/systemd/system"
  CACHE PATH "Where the systemd unit is installed (absolute)")

set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(doc_dir share/doc/corvane-server)

install(FILES ${packaging_dir}/corvane-server.service DESTINATION ${CORVANE_SYSTEMD_UNIT_DIR})
install(FILES ${packaging_dir}/corvane-server.catalog DESTINATION lib/systemd/catalog)
# The packages' sample config.json, its members at their defaults: a conffile
# (packaging/debian/conffiles), so that dpkg keeps an operator's edits across upgrades.
install(FILES ${packaging_dir}/windows/config.json DESTINATION "/etc/Corvane Server/Config")

# Debian wants documentation compressed reproducibly: no name, no time stamp in the header.
function(corvane_gzip_for_install source destination)
  get_filename_component(name ${source} NAME)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/packaging/${name}.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/packaging
    COMMAND gzip -9nc ${source} > ${output}
    DEPENDS ${source}
    VERBATIM)
  string(MAKE_C_IDENTIFIER ${name} target)
  add_custom_target(corvane_gzip_${target} ALL DEPENDS ${output})
  install(FILES ${output} DESTINATION ${destination})
endfunction()

configure_file(${packaging_dir}/debian/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/changelog @ONLY)
corvane_gzip_for_install(${CMAKE_CURRENT_BINARY_DIR}/changelog ${doc_dir})
corvane_gzip_for_install(${packaging_dir}/man/CorvaneServer.8 share/man/man8)
corvane_gzip_for_install(${packaging_dir}/man/corvane-server.json.5 share/man/man5)
if(TARGET corvane-client)
  corvane_gzip_for_install(${packaging_dir}/man/corvane-client.1 share/man/man1)
endif()
install(FILES ${packaging_dir}/README.operators.md ${packaging_dir}/debian/copyright
  DESTINATION ${doc_dir})
install(FILES ${packaging_dir}/debian/lintian-overrides
  DESTINATION share/lintian/overrides RENAME corvane-server)

# Stripped as Debian's own packages are: the compiler's notes in .comment go too. These rules
# come after the programs' own install rules, which copy and strip them.
set(packaged_programs ${CORVANE_SERVER_PROGRAM_DIR}/CorvaneServer)
if(TARGET corvane-client)
  list(APPEND packaged_programs ${CORVANE_PROGRAM_DIR}/corvane-client)
endif()
list(APPEND packaged_programs ${CORVANE_HELPER_DIR}/corvane-server-reload)
foreach(program ${packaged_programs})
  set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${program}")
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment \"${installed}\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()")
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "CorvaneServer developers")
set(CPACK_PACKAGE_CONTACT ${CORVANE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TLS 1.3 server for Corvane clients")
set(CPACK_PACKAGE_DESCRIPTION
  "CorvaneServer accepts Corvane clients over TCP with TLS 1.3, supervises them\n"
  "with heartbeats and answers their requests for server information. It runs as\n"
  "a systemd service under its own user and logs to the journal. The package also\n"
  "holds corvane-client, a command line client for checking a running server.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CORVANE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from the binaries themselves; adduser is for the postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA ${packaging_dir}/debian/conffiles
  ${packaging_dir}/debian/postinst ${packaging_dir}/debian/prerm ${packaging_dir}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(cmake/PackagingClientLibrary.cmake)
include(CPack)
