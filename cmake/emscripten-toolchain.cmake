# The web build's toolchain: Debian's Emscripten (package emscripten), checked first so that a
# machine without it is told what to install instead of meeting a missing file.
set(TARVELION_EMSCRIPTEN_TOOLCHAIN "/usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake")
find_program(TARVELION_EMCC emcc)
if(NOT TARVELION_EMCC OR NOT EXISTS "${TARVELION_EMSCRIPTEN_TOOLCHAIN}")
  message(FATAL_ERROR
    "The web build needs Debian's Emscripten (emcc and ${TARVELION_EMSCRIPTEN_TOOLCHAIN}).\n"
    "Install it with: scripts/setup.sh web   (or: apt-get install emscripten)")
endif()
include("${TARVELION_EMSCRIPTEN_TOOLCHAIN}")
