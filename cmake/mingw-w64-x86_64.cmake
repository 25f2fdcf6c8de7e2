# Cross-compiles for Windows x86-64 with mingw-w64 (posix thread model, so std::thread works).
# The programs are linked statically: they need no DLL beyond Windows' own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TARVELION_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARVELION_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARVELION_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${TARVELION_MINGW_HOST}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TARVELION_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No link time in the PE header, so that the same sources always give the same bytes.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--no-insert-timestamp")

# Tests and test discovery run the built programs under Wine. Building needs no Wine: without
# it the tests are left out (the root CMakeLists.txt says so).
find_program(TARVELION_WINE NAMES wine wine64)
if(TARVELION_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${TARVELION_WINE}")
endif()
