# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 toolchain.
#
# The -posix variants are preferred: their libstdc++ has std::thread and
# std::mutex, which the tests use. The shipped DLL links the compiler's
# runtime statically, so the thread model adds no DLL to its imports.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KNI_MINGW_TRIPLET x86_64-w64-mingw32)

find_program(CMAKE_C_COMPILER NAMES ${KNI_MINGW_TRIPLET}-gcc-posix
                                    ${KNI_MINGW_TRIPLET}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KNI_MINGW_TRIPLET}-g++-posix
                                      ${KNI_MINGW_TRIPLET}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KNI_MINGW_TRIPLET}-windres)
find_program(CMAKE_OBJDUMP NAMES ${KNI_MINGW_TRIPLET}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${KNI_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test executables run under Wine unless the cache says otherwise.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh")
endif()
