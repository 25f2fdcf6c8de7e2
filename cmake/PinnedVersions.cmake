# The pinned upstream versions of the Debian source packages the decoders are built from, read
# from scripts/pinned-versions.txt (the one place they are written): sets
# TARVELION_XDELTA3_VERSION and TARVELION_XZ_VERSION. A change to that file configures the build
# again.
set(TARVELION_PINNED_VERSIONS "${PROJECT_SOURCE_DIR}/scripts/pinned-versions.txt")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TARVELION_PINNED_VERSIONS}")

# Sets <var> to the version pinned for the source package <package>; stops the configure unless
# the file pins it exactly once.
function(tarvelion_pinned_version var package)
  file(STRINGS "${TARVELION_PINNED_VERSIONS}" _lines REGEX "^${package}[ \t]")
  list(LENGTH _lines _count)
  if(NOT _count EQUAL 1)
    message(FATAL_ERROR "${TARVELION_PINNED_VERSIONS} pins ${package} ${_count} times, not once.")
  endif()
  string(REGEX REPLACE "^${package}[ \t]+([^ \t]+).*" "\\1" _version "${_lines}")
  set(${var} "${_version}" PARENT_SCOPE)
endfunction()

tarvelion_pinned_version(TARVELION_XDELTA3_VERSION xdelta3)
tarvelion_pinned_version(TARVELION_XZ_VERSION xz-utils)
