# Shared by the whole-process benchmarks: sourced, not run.

# A free loopback TCP port.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Waits up to 10 s until the address answers with a success status.
wait_for() { # url
  for _ in $(seq 1 200); do
    if curl -fsS -o /dev/null "$1" 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "$(basename "$0"): $1 did not answer" >&2
  return 1
}

# Starts a private copy of the helper on the port, with its own HOME, in the folder; sets helper_pid.
start_helper() { # executable folder port
  mkdir -p "$2/app" "$2/home"
  cp "$1" "$2/app/tarvikvx-helper"
  printf '{"TarviKvxService":{"Port":%s}}' "$3" >"$2/app/appsettings.json"
  HOME="$2/home" XDG_STATE_HOME="$2/home/state" XDG_DATA_HOME="$2/home/data" \
    "$2/app/tarvikvx-helper" >"$2/helper.out" 2>&1 &
  helper_pid=$!
}

# Stops with a message unless each tool is installed and the helper executable is there.
require() { # helper tool...
  local helper=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$(basename "$0" .sh): $tool is not installed" >&2; exit 1; }
  done
  [ -x "$helper" ] || { echo "$(basename "$0" .sh): no helper executable at $helper" >&2; exit 1; }
}

# A private work folder in $work; at exit the helper ($helper_pid) and nginx ($nginx_pid) are stopped
# and the folder removed (KEEP=1 keeps it and says where).
make_workdir() { # name
  work="$(mktemp -d "${TMPDIR:-/tmp}/tarvikvx-$1-XXXXXX")"
  helper_pid=""
  nginx_pid=""
  trap cleanup EXIT
}

cleanup() {
  [ -n "$helper_pid" ] && kill "$helper_pid" 2>/dev/null && wait "$helper_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  if [ -n "${KEEP:-}" ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
