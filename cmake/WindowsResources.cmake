# The version resource and the application manifest of a Windows program.
function(corvane_windows_resources target description)
  set(program_name ${target})
  set(program_description ${description})
  set(program_version ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.0.0)
  set(program_version_commas ${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},0,0)
  set(directory ${CMAKE_CURRENT_BINARY_DIR}/${target}-resources)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/program.manifest.in
    ${directory}/${target}.manifest @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/program.rc.in
    ${directory}/${target}.rc @ONLY)
  # windres looks for the manifest beside the script.
  set_source_files_properties(${directory}/${target}.rc PROPERTIES
    OBJECT_DEPENDS ${directory}/${target}.manifest)
  target_sources(${target} PRIVATE ${directory}/${target}.rc)
endfunction()
