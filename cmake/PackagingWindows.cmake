# The Windows packages, in the Windows build directory (`make package-windows`):
# - the zip (cpack -G ZIP) for a portable installation, with install-service.cmd;
# - the MSI (target `msi`), made from the same installed tree;
# - the unstripped programs for crash analysis (target `symbols`).
set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging/windows)
set(package_base CorvaneServer-${PROJECT_VERSION}-windows-x64)

# Texts for Windows tools (Notepad, cmd) have CRLF line ends.
set(crlf_dir ${PROJECT_BINARY_DIR}/packaging-crlf)
foreach(text README.txt install-service.cmd uninstall-service.cmd)
  configure_file(${packaging_dir}/${text} ${crlf_dir}/${text} @ONLY NEWLINE_STYLE CRLF)
endforeach()

# What is linked statically, at which versions and from which sources, and the texts of
# their licenses.
file(READ ${CORVANE_WINDOWS_DEPS}/VERSIONS third_party_versions)
set(versions_text "Corvane Server ${PROJECT_VERSION}\n\n"
  "Third-party software linked into CorvaneServer.exe and corvane-client.exe (its license\n"
  "texts are in the licenses folder):\n\n${third_party_versions}")
string(JOIN "" versions_text ${versions_text})
# Completed, with CRLF line ends, when the packages are made (below).
file(WRITE ${PROJECT_BINARY_DIR}/VERSIONS.in "${versions_text}")
set(license_dir ${PROJECT_BINARY_DIR}/licenses)
file(MAKE_DIRECTORY ${license_dir})
file(COPY ${CORVANE_WINDOWS_DEPS}/licenses/ DESTINATION ${license_dir})
configure_file(/usr/share/doc/mingw-w64-x86-64-dev/copyright ${license_dir}/mingw-w64.txt
  COPYONLY)
configure_file(/usr/share/doc/gcc-mingw-w64-x86-64-posix-runtime/copyright
  ${license_dir}/gcc-runtime.txt COPYONLY)
# RapidJSON is headers only, compiled in from this machine's copy (scripts/build-windows-deps).
configure_file(/usr/share/doc/rapidjson-dev/copyright ${license_dir}/rapidjson.txt COPYONLY)

install(FILES ${crlf_dir}/README.txt ${packaging_dir}/config.json
  ${crlf_dir}/install-service.cmd ${crlf_dir}/uninstall-service.cmd DESTINATION .)
install(DIRECTORY ${license_dir}/ DESTINATION licenses)

# Authenticode: the programs are signed once installed (and stripped, which would break a
# signature), the MSI once built, by scripts/sign-windows when the packaging runs with a
# certificate in its environment (make package-windows SIGN_CERT=... SIGN_KEY=...). It is
# decided at installation, not at configuration, so VERSIONS.txt, which says whether they are
# signed and by whom, is written then.
set(sign_windows ${PROJECT_SOURCE_DIR}/scripts/sign-windows)
install(CODE "
  set(destination \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  execute_process(COMMAND ${sign_windows} \"\${destination}/CorvaneServer.exe\"
    \"\${destination}/corvane-client.exe\" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${sign_windows} --describe OUTPUT_VARIABLE signature
    COMMAND_ERROR_IS_FATAL ANY)
  file(READ ${PROJECT_BINARY_DIR}/VERSIONS.in versions)
  string(REPLACE \"\\n\" \"\\r\\n\" versions \"\${versions}\\n\${signature}\")
  file(WRITE \"\${destination}/VERSIONS.txt\" \"\${versions}\")
")

set(CPACK_GENERATOR ZIP)
# The server's zip holds the server's component; the client library has a zip of its own
# (cmake/PackagingClientSdk.cmake).
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};server;/")
set(CPACK_PACKAGE_NAME CorvaneServer)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "CorvaneServer developers")
set(CPACK_SYSTEM_NAME windows-x64)
set(CPACK_STRIP_FILES ON)
include(CPack)

# The MSI holds the programs stripped, as the zip does: installed (stripped) into a staging
# directory, then built by scripts/build-msi.
set(msi_stage ${PROJECT_BINARY_DIR}/msi-stage)
set(msi_file ${PROJECT_BINARY_DIR}/${package_base}.msi)
# Built every time, as the zip is: whether it is signed depends on the environment.
add_custom_target(msi
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${msi_stage}
  COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --prefix ${msi_stage} --strip
    --component server
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-msi ${msi_stage} ${PROJECT_VERSION}.0 ${msi_file}
  DEPENDS CorvaneServer corvane-client corvane-config-setup
  BYPRODUCTS ${msi_file}
  COMMENT "Building ${package_base}.msi"
  VERBATIM)

set(symbols_file ${PROJECT_BINARY_DIR}/${package_base}-symbols.zip)
set(symbols_stage ${PROJECT_BINARY_DIR}/symbols-stage)
add_custom_command(OUTPUT ${symbols_file}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${symbols_stage}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${symbols_stage}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:CorvaneServer> $<TARGET_FILE:corvane-client>
    ${symbols_stage}
  COMMAND ${CMAKE_COMMAND} -E chdir ${symbols_stage} ${CMAKE_COMMAND} -E tar cf
    ${symbols_file} --format=zip $<TARGET_FILE_NAME:CorvaneServer>
    $<TARGET_FILE_NAME:corvane-client>
  DEPENDS CorvaneServer corvane-client
  COMMENT "Building ${package_base}-symbols.zip: the unstripped programs"
  VERBATIM)
add_custom_target(symbols DEPENDS ${symbols_file})

include(cmake/PackagingClientSdk.cmake)
