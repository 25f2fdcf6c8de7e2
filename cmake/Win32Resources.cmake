# Manifest and version information of the Windows programs: the patcher and its embedded
# decoder carry the same manifest (common/win32/program.manifest.in), each under its own
# assembly name, with version information of its own (an .rc template each:
# patcher/win32/tarvelion-patch.rc.in, decoder/xdelta3.rc.in).

# tarvelion_configure_win32_rc(<out-var> <rc-template> <assembly-name> <assembly-version>)
# Configures the manifest and <rc-template> (which embeds it as @TARVELION_MANIFEST@) into the
# build directory and sets <out-var> to the .rc file to add to the program's sources.
function(tarvelion_configure_win32_rc out template name version)
  get_filename_component(stem "${template}" NAME_WE)
  set(TARVELION_ASSEMBLY_NAME "${name}")
  set(TARVELION_ASSEMBLY_VERSION "${version}")
  set(TARVELION_MANIFEST "${CMAKE_BINARY_DIR}/win32/${stem}.manifest")
  configure_file("${PROJECT_SOURCE_DIR}/common/win32/program.manifest.in" "${TARVELION_MANIFEST}"
                 @ONLY)
  set(rc "${CMAKE_BINARY_DIR}/win32/${stem}.rc")
  configure_file("${template}" "${rc}" @ONLY)
  set_source_files_properties("${rc}" PROPERTIES OBJECT_DEPENDS "${TARVELION_MANIFEST}")
  set(${out} "${rc}" PARENT_SCOPE)
endfunction()
