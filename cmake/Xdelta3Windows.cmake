# The Windows half of cmake/Xdelta3.cmake: liblzma cross-built statically from the pinned
# xz-utils source package, and the decoder compiled through decoder/xdelta3_wide.c, which
# gives the unmodified xdelta3 source Unicode arguments and file names.
include("${CMAKE_CURRENT_LIST_DIR}/Liblzma.cmake")
tarvelion_liblzma(tarvelion_lzma_win liblzma_win ${TARVELION_MINGW_HOST} CC=${CMAKE_C_COMPILER})
target_compile_definitions(tarvelion_lzma_win INTERFACE LZMA_API_STATIC)

# Long paths: the wrapper's file calls take the \\?\ form of each path (common/win32/long_path.c,
# shared with the patcher). Each decoder carries the patcher's manifest (asInvoker,
# longPathAware, the supported Windows versions) and version information of its own.
string(REPLACE "." "," TARVELION_XDELTA3_FILEVERSION "${TARVELION_XDELTA3_VERSION}.0")
tarvelion_configure_win32_rc(TARVELION_XDELTA3_RC "${PROJECT_SOURCE_DIR}/decoder/xdelta3.rc.in"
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
