# The zip for Windows: `make package-windows` (cpack -G ZIP) in the Windows build directory.
set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging/windows)

install(FILES ${packaging_dir}/README.txt ${packaging_dir}/config.json
  ${packaging_dir}/install-service.cmd ${packaging_dir}/uninstall-service.cmd DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME CorvaneServer)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "CorvaneServer developers")
set(CPACK_SYSTEM_NAME windows-x64)
set(CPACK_STRIP_FILES ON)
include(CPack)
