# One interface target that carries the project's warning flags.
add_library(tarvisk_warnings INTERFACE)
target_compile_options(tarvisk_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Wnon-virtual-dtor
  $<$<BOOL:${TARVISK_WERROR}>:-Werror>)
