if(CORVANE_SANITIZE STREQUAL "address")
  # Without the vptr check: it probes memory through a pipe, so a process out of file
  # descriptors (which the flood tests cause on purpose) gets a false "invalid vptr" report.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr)
elseif(CORVANE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT CORVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "CORVANE_SANITIZE must be empty, address or thread, not ${CORVANE_SANITIZE}")
endif()
