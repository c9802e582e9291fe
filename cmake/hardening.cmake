# Hardening, where the toolchain has it: position-independent executables, the stack protector,
# fortified C library calls in the optimised build types, a relocation table that is read-only
# after start-up and bound at once (full RELRO, bind-now). Included before any target is made.
# The Windows cross build is left as its toolchain makes it (mingw-w64 links with ASLR and DEP by
# default, and its stack protector needs a library of its own).
if(WIN32)
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
include(CheckPIESupported)

check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

check_cxx_compiler_flag(-fstack-protector-strong OMBRIX_HAVE_STACK_PROTECTOR)
if(OMBRIX_HAVE_STACK_PROTECTOR)
  add_compile_options(-fstack-protector-strong)
endif()

# The fortified calls need the optimiser (glibc warns without it), so Debug goes without, and so do
# the sanitizer and fuzz builds, whose own checks of the same calls they would get in the way of.
# Flags that already choose a level (a distribution's CPPFLAGS) are left to say it.
string(TOUPPER "${CMAKE_BUILD_TYPE}" ombrix_build_type)
if(NOT OMBRIX_SANITIZE AND NOT OMBRIX_FUZZ
   AND NOT "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${ombrix_build_type}}" MATCHES "_FORTIFY_SOURCE")
  add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
endif()

check_linker_flag(CXX "LINKER:-z,relro" OMBRIX_HAVE_RELRO)
check_linker_flag(CXX "LINKER:-z,now" OMBRIX_HAVE_BIND_NOW)
if(OMBRIX_HAVE_RELRO AND OMBRIX_HAVE_BIND_NOW)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
