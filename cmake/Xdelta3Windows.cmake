# The Windows half of cmake/Xdelta3.cmake: liblzma cross-built statically from the pinned
# xz-utils source package, and the decoder compiled through decoder/xdelta3_wide.c, which
# gives the unmodified xdelta3 source Unicode arguments and file names.
include(ExternalProject)

set(TARVELION_XZ_VERSION 5.4.1)
set(TARVELION_XZ_DIR "${PROJECT_SOURCE_DIR}/third_party/xz-utils-${TARVELION_XZ_VERSION}"
    CACHE PATH "Unpacked xz-utils source package")
if(NOT EXISTS "${TARVELION_XZ_DIR}/configure" OR NOT EXISTS "${TARVELION_XZ_DIR}/src/liblzma")
  message(FATAL_ERROR
    "xz-utils ${TARVELION_XZ_VERSION} source not found in ${TARVELION_XZ_DIR}.\n"
    "Run scripts/fetch-sources.sh xdelta3 xz-utils first.")
endif()

# Only the library, configured for the target and installed inside the build directory.
# FILECMD: libtool's file-type probe runs on the build machine, so it is the plain `file`;
# named here, configure does not warn that it found a tool without the host's prefix.
set(_lzma_root "${CMAKE_BINARY_DIR}/liblzma")
set(_lzma_library "${_lzma_root}/lib/liblzma.a")
ExternalProject_Add(liblzma_win
  SOURCE_DIR "${TARVELION_XZ_DIR}"
  BINARY_DIR "${_lzma_root}/build"
  INSTALL_DIR "${_lzma_root}"
  STAMP_DIR "${_lzma_root}/stamp"
  TMP_DIR "${_lzma_root}/tmp"
  CONFIGURE_COMMAND <SOURCE_DIR>/configure
    --host=${TARVELION_MINGW_HOST} --prefix=<INSTALL_DIR>
    --enable-static --disable-shared --disable-threads
    --disable-xz --disable-xzdec --disable-lzmadec --disable-lzmainfo --disable-lzma-links
    --disable-scripts --disable-doc --disable-nls
    --disable-dependency-tracking --silent
    CC=${CMAKE_C_COMPILER} CFLAGS=-O2\ -w FILECMD=file
  BUILD_COMMAND $(MAKE) -C src/liblzma
  INSTALL_COMMAND $(MAKE) -C src/liblzma install
  BUILD_BYPRODUCTS "${_lzma_library}")
file(MAKE_DIRECTORY "${_lzma_root}/include")
add_library(tarvelion_lzma_win STATIC IMPORTED)
set_target_properties(tarvelion_lzma_win PROPERTIES IMPORTED_LOCATION "${_lzma_library}")
target_include_directories(tarvelion_lzma_win INTERFACE "${_lzma_root}/include")
target_compile_definitions(tarvelion_lzma_win INTERFACE LZMA_API_STATIC)
add_dependencies(tarvelion_lzma_win liblzma_win)

# Long paths: the wrapper's file calls take the \\?\ form of each path (release/win32/long_path.c,
# shared with the patcher). Each decoder carries the patcher's manifest (asInvoker,
# longPathAware, the supported Windows versions) and version information of its own.
string(REPLACE "." "," TARVELION_XDELTA3_FILEVERSION "${TARVELION_XDELTA3_VERSION}.0")
tarvelion_configure_win32_rc(TARVELION_XDELTA3_RC "${PROJECT_SOURCE_DIR}/release/win32/xdelta3.rc.in"
  Tarvelion.Decoder "${TARVELION_XDELTA3_VERSION}.0")

# tarvelion_xdelta3_windows(<name>): the Windows half of tarvelion_xdelta3.
# XD3_WIN32 selects the Win32 file calls: binary reads and writes with 64-bit sizes and offsets.
# xdelta3_wide.c includes the copy of xdelta3.c that cmake/Xdelta3.cmake puts first in the
# include path.
function(tarvelion_xdelta3_windows name)
  target_sources(${name} PRIVATE "${PROJECT_SOURCE_DIR}/decoder/xdelta3_wide.c")
  target_compile_definitions(${name} PRIVATE
    XD3_WIN32=1 XD3_POSIX=0 XD3_STDIO=0 SIZEOF_UNSIGNED_LONG=4)
  target_link_libraries(${name} PRIVATE tarvelion_lzma_win)
  # wmain is the entry: the runtime hands over the arguments as UTF-16.
  target_link_options(${name} PRIVATE -municode)
  # Long paths, manifest and version information (above).
  target_link_libraries(${name} PRIVATE tarvelion_long_path)
  target_sources(${name} PRIVATE "${TARVELION_XDELTA3_RC}")
endfunction()
