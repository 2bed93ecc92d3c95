# The hardening of Debian's `dpkg-buildflags` with hardening=+all, for the program and the
# client library: fortified C library calls, a strong stack protector, format checks,
# position-independent code, and a relocation table made read-only at start-up (relro, now).
# _FORTIFY_SOURCE works only when optimising, and is left out under the sanitizers, whose own
# checks of those calls it would bypass. The link flags matter to executables only.
include(CheckPIESupported)
check_pie_supported()

function(tarvisk_harden Target)
  set_target_properties(${Target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${Target} PRIVATE -fstack-protector-strong -Wformat
                                           -Werror=format-security)
  if(TARVISK_SANITIZE STREQUAL "" AND NOT TARVISK_FUZZ)
    target_compile_definitions(
      ${Target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
  endif()
  get_target_property(Type ${Target} TYPE)
  if(Type STREQUAL "EXECUTABLE")
    target_link_options(${Target} PRIVATE LINKER:-z,relro LINKER:-z,now)
  endif()
endfunction()
