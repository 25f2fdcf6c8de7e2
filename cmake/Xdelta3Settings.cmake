# xdelta3 as every build of ours compiles it: the pinned source package that
# scripts/fetch-sources.sh unpacks into third_party/, and the settings that decide what the
# decoder accepts and refuses, the same for the native, Windows and web builds (each adds its
# own sizes of size_t and long).

include("${CMAKE_CURRENT_LIST_DIR}/PinnedVersions.cmake")
set(TARVELION_XDELTA3_DIR "${PROJECT_SOURCE_DIR}/third_party/xdelta3-${TARVELION_XDELTA3_VERSION}"
    CACHE PATH "Unpacked xdelta3 source package")

set(_xd3_main "${TARVELION_XDELTA3_DIR}/xdelta3-main.h")
if(NOT EXISTS "${TARVELION_XDELTA3_DIR}/xdelta3.c" OR NOT EXISTS "${_xd3_main}")
  message(FATAL_ERROR
    "xdelta3 ${TARVELION_XDELTA3_VERSION} source not found in ${TARVELION_XDELTA3_DIR}.\n"
    "Run scripts/fetch-sources.sh first (it fetches Debian's xdelta3 source package).")
endif()
file(STRINGS "${_xd3_main}" _xd3_banner REGEX "Xdelta version [0-9.]+" LIMIT_COUNT 1)
string(REGEX MATCH "Xdelta version ([0-9.]+)" _ "${_xd3_banner}")
if(NOT CMAKE_MATCH_1 STREQUAL TARVELION_XDELTA3_VERSION)
  message(FATAL_ERROR
    "xdelta3 source in ${TARVELION_XDELTA3_DIR} is version '${CMAKE_MATCH_1}', "
    "but the decoder is pinned to ${TARVELION_XDELTA3_VERSION}.")
endif()

# The three secondary compressors, no external ones, 64-bit offsets; REGRESSION_TEST stays 0
# (decoder/shims/xdelta3-second.h takes the one check of it that a decode meets).
set(TARVELION_XDELTA3_DEFINES
  XD3_DEBUG=0
  REGRESSION_TEST=0
  SHELL_TESTS=0
  EXTERNAL_COMPRESSION=0
  SECONDARY_LZMA=1
  SECONDARY_DJW=1
  SECONDARY_FGK=1
  XD3_USE_LARGEFILE64=1
  SIZEOF_UNSIGNED_INT=4
  SIZEOF_UNSIGNED_LONG_LONG=8)
