# liblzma built from the pinned xz-utils source package for a cross build (Windows, the web):
# only the library, static and single-threaded, configured for <host> and installed inside
# the build directory.
#
# tarvelion_liblzma(<target> <project> <host> [<configure variable>=<value> ...]) defines the
# imported static library <target>, with its headers, built by the ExternalProject <project>.
# FILECMD: libtool's file-type probe runs on the build machine, so it is the plain `file`; named
# here, configure does not warn that it found a tool without the host's prefix.
# TARVELION_TOOL_ENV, when the toolchain file sets it, is the command prefix its configure and
# make run under (the environment the cross tools need).
include("${CMAKE_CURRENT_LIST_DIR}/PinnedVersions.cmake")
set(TARVELION_XZ_DIR "${PROJECT_SOURCE_DIR}/third_party/xz-utils-${TARVELION_XZ_VERSION}"
    CACHE PATH "Unpacked xz-utils source package")
if(NOT EXISTS "${TARVELION_XZ_DIR}/configure" OR NOT EXISTS "${TARVELION_XZ_DIR}/src/liblzma")
  message(FATAL_ERROR
    "xz-utils ${TARVELION_XZ_VERSION} source not found in ${TARVELION_XZ_DIR}.\n"
    "Run scripts/fetch-sources.sh xdelta3 xz-utils first.")
endif()
# A build folder keeps the source folder it was configured with: it must hold the pinned version.
file(STRINGS "${TARVELION_XZ_DIR}/configure" _xz_line REGEX "^PACKAGE_VERSION='" LIMIT_COUNT 1)
string(REGEX REPLACE "^PACKAGE_VERSION='([^']*)'.*" "\\1" _xz_source_version "${_xz_line}")
if(NOT _xz_source_version STREQUAL TARVELION_XZ_VERSION)
  message(FATAL_ERROR
    "xz-utils source in ${TARVELION_XZ_DIR} is version '${_xz_source_version}', "
    "but liblzma is pinned to ${TARVELION_XZ_VERSION}.")
endif()
include(ExternalProject)

function(tarvelion_liblzma target project host)
  set(_root "${CMAKE_BINARY_DIR}/liblzma")
  set(_library "${_root}/lib/liblzma.a")
  ExternalProject_Add(${project}
    SOURCE_DIR "${TARVELION_XZ_DIR}"
    BINARY_DIR "${_root}/build"
    INSTALL_DIR "${_root}"
    STAMP_DIR "${_root}/stamp"
    TMP_DIR "${_root}/tmp"
    CONFIGURE_COMMAND ${TARVELION_TOOL_ENV} <SOURCE_DIR>/configure
      --host=${host} --prefix=<INSTALL_DIR>
      --enable-static --disable-shared --disable-threads
      --disable-xz --disable-xzdec --disable-lzmadec --disable-lzmainfo --disable-lzma-links
      --disable-scripts --disable-doc --disable-nls
      --disable-dependency-tracking --silent
      ${ARGN} CFLAGS=-O2\ -w FILECMD=file
    BUILD_COMMAND ${TARVELION_TOOL_ENV} $(MAKE) -C src/liblzma
    INSTALL_COMMAND ${TARVELION_TOOL_ENV} $(MAKE) -C src/liblzma install
    BUILD_BYPRODUCTS "${_library}")
  file(MAKE_DIRECTORY "${_root}/include")
  add_library(${target} STATIC IMPORTED)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${_library}")
  target_include_directories(${target} INTERFACE "${_root}/include")
  add_dependencies(${target} ${project})
endfunction()
