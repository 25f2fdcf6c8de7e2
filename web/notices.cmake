# Writes OUT: the head of the notices (the first of INPUTS, with @TARVELION_XDELTA3_VERSION@ and
# @TARVELION_XZ_VERSION@ filled in from the variables of those names), then each other input
# under a line naming it (relative to THIRD_PARTY for the source packages). INPUTS is
# "|"-separated.
foreach(_version IN ITEMS TARVELION_XDELTA3_VERSION TARVELION_XZ_VERSION)
  if("${${_version}}" STREQUAL "")
    message(FATAL_ERROR "notices.cmake: no ${_version} given")
  endif()
endforeach()
string(REPLACE "|" ";" INPUTS "${INPUTS}")
list(POP_FRONT INPUTS _head)
file(READ "${_head}" _text)
string(CONFIGURE "${_text}" _text @ONLY)
foreach(_in IN LISTS INPUTS)
  file(RELATIVE_PATH _rel "${THIRD_PARTY}" "${_in}")
  if(_rel MATCHES "^\\.\\.")
    set(_label "${_in}")
  else()
    set(_label "from the source package: ${_rel}")
  endif()
  file(READ "${_in}" _body)
  string(APPEND _text "\n\n------------------------------------------------------------------------------\n"
                      "[${_label}]\n\n${_body}")
endforeach()
file(WRITE "${OUT}" "${_text}")
