# Sourced by the setup scripts. as_root <command...> runs a command as root: directly when
# this is root, through sudo otherwise; with neither it stops with one line naming the command.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo "$@"
  else
    echo "$(basename "$0"): needs root or sudo to run: $*" >&2
    exit 1
  fi
}
