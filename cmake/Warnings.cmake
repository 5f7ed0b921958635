# Off by default: a compiler newer than ours, or a distribution's flags, may warn where ours
# does not, and that must not break a user's build. The Makefile and CI turn it on.
option(CORVANE_WERROR "Treat compiler warnings as errors" OFF)

function(corvane_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Woverloaded-virtual -Wimplicit-fallthrough
    $<$<BOOL:${CORVANE_WERROR}>:-Werror>)
endfunction()
