# The hardening flags that Debian builds every package with (dpkg-buildflags
# with hardening=+all), on by default: the program parses replies from remote
# servers and holds credentials. The sanitizer and fuzz builds go without
# them: they bring their own instrumentation, and the fortified libc calls
# would bypass AddressSanitizer's checks of the same calls.
#
# A flag the compiler does not take for this target is left out
# (-fcf-protection is for x86, -mbranch-protection for arm64);
# scripts/package-test.sh runs hardening-check on the packaged program, so
# a flag that goes missing on amd64 fails there.
option(FILECOURIER_HARDENING "Build with Debian's hardening flags" ON)
if(NOT FILECOURIER_HARDENING OR FILECOURIER_SANITIZE OR FILECOURIER_FUZZ)
  return()
endif()

include(CheckCXXCompilerFlag)

foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection
             -mbranch-protection=standard)
  string(MAKE_C_IDENTIFIER "FILECOURIER_HAS${flag}" result)
  check_cxx_compiler_flag(${flag} ${result})
  if(${result})
    add_compile_options(${flag})
  endif()
endforeach()

# Fortified libc calls need optimisation, which a Debug build lacks (glibc
# then warns and does nothing). Level 3 (g++ 12 and glibc 2.34 on) also
# checks sizes known only at run time, such as those of allocated buffers;
# -U first, as some compilers define a level of their own.
add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=3>")

# Relocations read-only and bound at start; a position-independent program.
# -fPIE for every object, the static libraries' too: CMake's
# POSITION_INDEPENDENT_CODE would compile those with -fPIC, which keeps g++
# from inlining their global functions into each other.
add_compile_options(-fPIE)
add_link_options(-pie LINKER:-z,relro LINKER:-z,now)
