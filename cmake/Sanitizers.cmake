# Sanitizers apply to every target of the build, so that library, monitor and tests agree.
if(TARVISK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(TARVISK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TARVISK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TARVISK_SANITIZE must be empty, address or thread")
endif()
# gcc's flow analysis misreads the instrumented code of the standard library (std::regex, for
# one) and warns of uninitialised values that are not there; the plain build keeps the warning.
if(NOT TARVISK_SANITIZE STREQUAL "" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-maybe-uninitialized)
endif()

# Fuzzing instruments every target for coverage, under address and undefined-behaviour checks.
if(TARVISK_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
