# The hardening Debian builds its packages with (dpkg-buildflags, hardening=+all): stack
# protector, format checks, fortified C library calls, full RELRO with bind-now, PIE.
# Fortify needs the optimiser and is left out of the sanitizer builds, whose interceptors
# would miss the checked variants of the calls.
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
if(NOT KV_SANITIZE AND NOT KV_FUZZ)
  add_compile_options("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
add_link_options(-Wl,-z,relro -Wl,-z,now)

# The build folder's path stays out of the objects (their debug information, and so the ELF
# build-id), as dpkg-buildflags' reproducible=+fixfilepath does: two builds of one commit in
# different folders give the same bytes.
add_compile_options(-ffile-prefix-map=${CMAKE_BINARY_DIR}=.)
