# The client SDK zip (target client-sdk, made by `make package-windows`): the headers, the DLL
# and its import library, the CMake package that finds them, and the licenses of what the DLL
# links statically.
set(sdk_base CorvaneClientSDK-${CORVANE_CLIENT_VERSION}-windows-x64)
set(sdk_file ${PROJECT_BINARY_DIR}/${sdk_base}.zip)
set(sdk_stage ${PROJECT_BINARY_DIR}/sdk-stage)
# RapidJSON is compiled into the server alone.
install(DIRECTORY ${license_dir}/ DESTINATION licenses COMPONENT development
  PATTERN rapidjson.txt EXCLUDE)
add_custom_target(client-sdk
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${sdk_stage}
  COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --prefix ${sdk_stage}/${sdk_base}
    --component library --strip
  COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --prefix ${sdk_stage}/${sdk_base}
    --component development
  COMMAND ${CMAKE_COMMAND} -E chdir ${sdk_stage} ${CMAKE_COMMAND} -E tar cf ${sdk_file}
    --format=zip ${sdk_base}
  DEPENDS corvane_client_shared
  BYPRODUCTS ${sdk_file}
  COMMENT "Building ${sdk_base}.zip"
  VERBATIM)
