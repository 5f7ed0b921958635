# CORVANE_DISTRIBUTION_FLAGS: compile and link with the flags that dpkg-buildflags gives a
# Debian package with all hardening on (fortified C library calls, the strong stack protector,
# relocations read-only and bound at start, PIE), the flags the Debian package's programs are
# built with. Off, a build takes the compiler's and the build type's flags alone.
option(CORVANE_DISTRIBUTION_FLAGS "Build with dpkg-buildflags' flags, all hardening on" OFF)
if(CORVANE_DISTRIBUTION_FLAGS)
  if(WIN32)
    message(FATAL_ERROR "CORVANE_DISTRIBUTION_FLAGS is for the Debian build, not for Windows")
  endif()
  find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  # The build maps source paths out of the binaries itself (CMakeLists.txt).
  set(maintainer_options "hardening=+all reproducible=-fixfilepath,-fixdebugpath")
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${maintainer_options}"
        ${DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE distribution_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE
      COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  message(STATUS "Distribution flags: ${distribution_CPPFLAGS} ${distribution_CXXFLAGS}; "
    "linker: ${distribution_LDFLAGS}")
  # In CMAKE_CXX_FLAGS they come before the build type's flags, which so keep their
  # optimisation level.
  string(APPEND CMAKE_CXX_FLAGS " ${distribution_CPPFLAGS} ${distribution_CXXFLAGS}")
  foreach(kind EXE SHARED MODULE)
    string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${distribution_LDFLAGS}")
  endforeach()
endif()
