# Sourced by the scripts, before they do anything. A script's usage is its header comment (what
# it does, how it is started, what it reads from the environment), which `usage` prints.
#   usage                      the usage, on standard output
#   refuse MESSAGE             MESSAGE and the usage on standard error, and the script ends
#                              with status 2
#   no_options "$@"            for a script that takes no arguments: -h or --help prints the
#                              usage and ends the script (status 0), anything else is refused
if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  echo "$(basename "$0"): sourced by other scripts, not run (see its first lines)" >&2
  exit 2
fi
usage_of=$0
usage() {
  awk 'NR == 1 && /^#!/ { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$usage_of"
}
refuse() {
  {
    echo "$(basename "$usage_of" .sh): $1"
    echo
    usage
  } >&2
  exit 2
}
no_options() {
  case "${1-}" in
    -h | --help) usage; exit 0 ;;
  esac
  [ $# -eq 0 ] || refuse "unknown option '$1'"
}
