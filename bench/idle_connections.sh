#!/usr/bin/env bash
# Threads, open descriptors and resident memory of the helper while 100, 1,000 and 10,000 idle
# loopback connections are held open against it, next to nginx holding the same connections in the
# same run (nginx's figures summed over its master and worker processes).
#
#   bench/idle_connections.sh [path/to/tarvikvx-helper]
#
# Environment: COUNTS (default "100 1000 10000"), HOLD (seconds to let each flood settle, default 3).
# Needs an open-file limit above the largest count for this shell (raised here when allowed).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
helper="${1:-$here/../build/tarvikvx-helper}"
counts="${COUNTS:-100 1000 10000}"
hold="${HOLD:-3}"

require "$helper" nginx python3 curl
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

make_workdir idle

# Threads, descriptors and RSS (KiB) summed over the given processes.
measure() {
  local threads=0 fds=0 rss=0 pid t r f
  for pid in "$@"; do
    t="$(awk '/^Threads:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)"
    r="$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)"
    f="$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)"
    threads=$((threads + t)); rss=$((rss + r)); fds=$((fds + f))
  done
  echo "$threads $fds $rss"
}

# Opens COUNT idle connections to PORT, says "held N" once they are open, and keeps them until killed.
cat >"$work/hold.py" <<'PY'
import socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
held = []
for _ in range(count):
    s = socket.socket()
    try:
        s.connect(("127.0.0.1", port))
        held.append(s)
    except OSError:
        s.close()
print("held", len(held), flush=True)
time.sleep(3600)
PY

helper_port="$(free_port)"
start_helper "$helper" "$work" "$helper_port"

nginx_port="$(free_port)"
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
worker_rlimit_nofile 65536;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log crit;
events { worker_connections 20000; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nginx_port backlog=4096;
    location = /api/health { return 200 'ok'; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
nginx_pid=$!

wait_for "http://127.0.0.1:$helper_port/api/health"
wait_for "http://127.0.0.1:$nginx_port/api/health"
nginx_pids() { echo "$nginx_pid" $(pgrep -P "$nginx_pid" || true); }

printf '%-8s %-7s %8s %8s %10s   %-6s %8s %8s %10s   %s\n' idle server threads fds rss_kib server threads fds rss_kib "helper answers"
read -r t f r < <(measure "$helper_pid")
read -r nt nf nr < <(measure $(nginx_pids))
printf '%-8s %-7s %8s %8s %10s   %-6s %8s %8s %10s\n' 0 helper "$t" "$f" "$r" nginx "$nt" "$nf" "$nr"
for n in $counts; do
  python3 "$work/hold.py" "$helper_port" "$n" >"$work/hold-helper.out" &
  hold_helper=$!
  python3 "$work/hold.py" "$nginx_port" "$n" >"$work/hold-nginx.out" &
  hold_nginx=$!
  for _ in $(seq 1 600); do
    grep -q held "$work/hold-helper.out" 2>/dev/null && grep -q held "$work/hold-nginx.out" 2>/dev/null && break
    sleep 0.1
  done
  sleep "$hold"
  answers="$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$helper_port/api/health" || true)"
  read -r t f r < <(measure "$helper_pid")
  read -r nt nf nr < <(measure $(nginx_pids))
  printf '%-8s %-7s %8s %8s %10s   %-6s %8s %8s %10s   %s\n' "$n" helper "$t" "$f" "$r" nginx "$nt" "$nf" "$nr" "$answers"
  kill "$hold_helper" "$hold_nginx" 2>/dev/null || true
  wait "$hold_helper" "$hold_nginx" 2>/dev/null || true
  sleep 1
done
