# Builds the xdelta3 command-line tool from the Debian source package that
# scripts/fetch-sources.sh unpacks into third_party/. The result is the decoder the patcher
# embeds and, on the build machine, the encoder the tests make their patches with.
#
# Defines the executable target `xdelta3` for the target platform.

include("${CMAKE_CURRENT_LIST_DIR}/Xdelta3Settings.cmake")

# Faster decoding, same results (decoder/shims/ says how). xdelta3.c is compiled from an
# unchanged copy in the build directory, so that its own includes find our two wrapper headers
# in decoder/shims before the originals they wrap, which sit beside the original xdelta3.c.
set(_xd3_copy_dir "${CMAKE_BINARY_DIR}/xdelta3-source")
configure_file("${TARVELION_XDELTA3_DIR}/xdelta3.c" "${_xd3_copy_dir}/xdelta3.c" COPYONLY)
find_package(Threads REQUIRED)

# Our own files of the decoder build, compiled on their own. With SHAKE, the window pipeline
# yields and sleeps at random points: a build for the tests only, whose program seeds those
# points from TVP_SHAKE_SEED (decoder/window_decode.inc).
function(tarvelion_decoder_parts name)
  add_library(${name} STATIC
    "${PROJECT_SOURCE_DIR}/decoder/adler32.c" "${PROJECT_SOURCE_DIR}/decoder/window_pipeline.c"
    "${PROJECT_SOURCE_DIR}/decoder/decoding_threads.c")
  if(WIN32)
    target_sources(${name} PRIVATE "${PROJECT_SOURCE_DIR}/decoder/decoding_threads_win32.c")
  else()
    target_sources(${name} PRIVATE "${PROJECT_SOURCE_DIR}/decoder/decoding_threads_posix.c")
  endif()
  set_target_properties(${name} PROPERTIES C_STANDARD 99)
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/decoder")
  target_compile_options(${name} PRIVATE -Wall -Wextra $<$<BOOL:${TARVELION_WERROR}>:-Werror>)
  target_link_libraries(${name} PUBLIC Threads::Threads)
  if(ARGV1 STREQUAL "SHAKE")
    target_compile_definitions(${name} PUBLIC TVP_SHAKE=1)
  endif()
endfunction()

# Warnings that xdelta3's own code sets off, turned off one by one; our code in its translation
# unit (the wrappers in decoder/shims and what they include) gets all the others.
set(TARVELION_XDELTA3_QUIET -Wno-cast-function-type -Wno-format-truncation
  -Wno-implicit-fallthrough -Wno-stringop-overflow -Wno-switch-unreachable -Wno-unused-parameter)

# tarvelion_xdelta3(<name> <parts>): the xdelta3 program, in decoder/, linked with the library
# <parts> made by tarvelion_decoder_parts.
function(tarvelion_xdelta3 name parts)
  add_executable(${name})
  set_target_properties(${name} PROPERTIES
    C_STANDARD 99
    RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/decoder")
  target_include_directories(${name} BEFORE PRIVATE
    "${_xd3_copy_dir}" "${PROJECT_SOURCE_DIR}/decoder/shims" "${PROJECT_SOURCE_DIR}/decoder")
  target_include_directories(${name} PRIVATE "${TARVELION_XDELTA3_DIR}")
  target_compile_definitions(${name} PRIVATE
    XD3_MAIN=1 ${TARVELION_XDELTA3_DEFINES} SIZEOF_SIZE_T=${CMAKE_SIZEOF_VOID_P})
  target_compile_options(${name} PRIVATE
    -Wall -Wextra $<$<BOOL:${TARVELION_WERROR}>:-Werror> ${TARVELION_XDELTA3_QUIET})
  target_link_libraries(${name} PRIVATE ${parts})
  if(WIN32)
    tarvelion_xdelta3_windows(${name})
  else()
    # _GNU_SOURCE: glibc's declarations in full, which xdelta3's POSIX code is compiled with.
    target_compile_definitions(${name} PRIVATE SIZEOF_UNSIGNED_LONG=8 XD3_POSIX=1 _GNU_SOURCE)
    # Static liblzma, so the staged decoder needs nothing beyond libc.
    target_include_directories(${name} PRIVATE "${TARVELION_LZMA_INCLUDE}")
    target_link_libraries(${name} PRIVATE "${TARVELION_LZMA_STATIC}")
    target_sources(${name} PRIVATE "${_xd3_copy_dir}/xdelta3.c")
  endif()
endfunction()

# xdelta3 as it comes, without our wrappers, built only when asked for (bench/ compares ours
# with it; on Linux, Debian's own build serves).
function(tarvelion_xdelta3_as_it_comes name)
  add_executable(${name} EXCLUDE_FROM_ALL "${TARVELION_XDELTA3_DIR}/xdelta3.c")
  set_target_properties(${name} PROPERTIES
    C_STANDARD 99
    RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/decoder")
  target_include_directories(${name} PRIVATE "${TARVELION_XDELTA3_DIR}")
  get_target_property(_defs xdelta3 COMPILE_DEFINITIONS)
  target_compile_definitions(${name} PRIVATE ${_defs})
  target_compile_options(${name} PRIVATE -w) # none of it is ours
  if(WIN32)
    target_link_libraries(${name} PRIVATE tarvelion_lzma_win)
  else()
    target_include_directories(${name} PRIVATE "${TARVELION_LZMA_INCLUDE}")
    target_link_libraries(${name} PRIVATE "${TARVELION_LZMA_STATIC}")
  endif()
endfunction()

if(WIN32)
  include("${CMAKE_CURRENT_LIST_DIR}/Xdelta3Windows.cmake")
else()
  find_path(TARVELION_LZMA_INCLUDE lzma.h REQUIRED)
  find_library(TARVELION_LZMA_STATIC NAMES liblzma.a REQUIRED)
endif()

tarvelion_decoder_parts(tarvelion_decoder_parts)
tarvelion_xdelta3(xdelta3 tarvelion_decoder_parts)
tarvelion_xdelta3_as_it_comes(xdelta3_as_it_comes)
if(TARVELION_TESTS)
  # The same decoder with a pipeline that shakes its threads' schedules.
  tarvelion_decoder_parts(tarvelion_decoder_parts_shaken SHAKE)
  tarvelion_xdelta3(xdelta3_shaken tarvelion_decoder_parts_shaken)
endif()

set(TARVELION_XDELTA3_BINARY
    "${CMAKE_BINARY_DIR}/decoder/xdelta3${CMAKE_EXECUTABLE_SUFFIX}")
