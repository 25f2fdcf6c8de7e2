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

# Emscripten's optimiser, which emcc runs when it links, needs Debian's node-acorn, which node
# finds only through NODE_PATH. Every emcc of the build gets it, however the build is started:
# configure's own runs from here, the build's through a launcher, liblzma's configure and make
# (cmake/Liblzma.cmake) under TARVELION_TOOL_ENV.
set(ENV{NODE_PATH} /usr/share/nodejs)
set(TARVELION_TOOL_ENV "${CMAKE_COMMAND}" -E env NODE_PATH=/usr/share/nodejs)
set(CMAKE_C_COMPILER_LAUNCHER ${TARVELION_TOOL_ENV})
set(CMAKE_C_LINKER_LAUNCHER ${TARVELION_TOOL_ENV})
