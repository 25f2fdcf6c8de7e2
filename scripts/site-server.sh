# Sourced by the scripts that drive the web page in a browser (scripts/test-web.sh,
# bench/web.sh): start_site_server SITE LOG serves the folder SITE on 127.0.0.1, on a port the
# system picks, in the background, its output in LOG. It sets `server` (the server's process,
# for the caller to end) and `port`; when the server did not start it prints LOG and returns 1.
if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  echo "$(basename "$0"): sourced by other scripts, not run (see its first lines)" >&2
  exit 2
fi
start_site_server() {
  python3 -u -m http.server -b 127.0.0.1 -d "$1" 0 >"$2" 2>&1 &
  server=$!
  port=
  for _ in $(seq 100); do
    port=$(sed -n 's/^Serving HTTP on [^ ]* port \([0-9]*\).*/\1/p' "$2")
    [ -n "$port" ] && return 0
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  echo "the static server did not start:" >&2
  cat "$2" >&2
  return 1
}
