# Sourced by the setup scripts.
#
# as_root <command...> runs a command as root: directly when this is root, through sudo
# otherwise; with neither it stops with one line naming the command.
if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  echo "$(basename "$0"): sourced by other scripts, not run (see its first lines)" >&2
  exit 2
fi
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

# apt_get <arguments...> runs apt-get as root, non-interactively. While another apt-get or dpkg
# holds the package system's locks it waits, at most APT_LOCK_WAIT seconds, and says so in one
# line: dpkg's lock apt waits for itself (DPkg::Lock::Timeout), with a line a second of its own
# that become that one; the package lists' lock of `apt-get update` it does not wait for, so the
# command is run again every 5 seconds while that lock is what it fails on. apt's standard error
# is shown once it has ended.
APT_LOCK_WAIT=600
apt_get() {
  local name err status said=false until=$((SECONDS + APT_LOCK_WAIT))
  name=$(basename "$0" .sh)
  local waiting="$name: waiting (at most $((APT_LOCK_WAIT / 60)) minutes) for the package lock:"
  while :; do
    status=0
    { err=$( { as_root env DEBIAN_FRONTEND=noninteractive \
                 apt-get -o "DPkg::Lock::Timeout=$APT_LOCK_WAIT" "$@" 3>&- |
               awk -v waiting="$waiting" '
                 /^Waiting for cache lock: / {
                   if (!said) { sub(/^Waiting for cache lock: /, ""); print waiting, $0; said = 1 }
                   fflush(); next
                 }
                 { print; fflush() }' >&3 3>&-; } 2>&1 ) || status=$?; } 3>&1
    if [ "$status" -ne 0 ] && [ "$SECONDS" -lt "$until" ] &&
       printf '%s\n' "$err" | grep -q '^E: Could not get lock /var/lib/apt/lists/lock'; then
      $said || echo "$waiting $(printf '%s\n' "$err" | sed -n 's/^E: \(Could not get lock .*\)/\1/p' | head -n1)"
      said=true
      sleep 5
      continue
    fi
    [ -z "$err" ] || printf '%s\n' "$err" >&2
    return "$status"
  done
}
