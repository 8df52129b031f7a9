#!/usr/bin/env bash
# Request rate and p99 latency of the helper's /api/health next to nginx answering the same body with
# the same Content-Type, both measured in this run with the same wrk threads and connections.
#
#   bench/http_health.sh [path/to/tarvikvx-helper] [duration, default 10s]
#
# Environment: THREADS (default 2), CONNECTIONS (default 32), ROUNDS (default 3). The two servers are
# measured in turns, ROUNDS times, and the ratio of each round is printed with their median, so that
# a burst of other load on the machine skews one round rather than the figure.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
helper="${1:-$here/../build/tarvikvx-helper}"
duration="${2:-10s}"
threads="${THREADS:-2}"
connections="${CONNECTIONS:-32}"
rounds="${ROUNDS:-3}"

require "$helper" wrk nginx python3

make_workdir bench

# The helper, in a folder of its own with its configuration beside it and a private HOME.
helper_port="$(free_port)"
start_helper "$helper" "$work" "$helper_port"

# nginx on another loopback port returning the same body with the same Content-Type.
nginx_port="$(free_port)"
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  server_tokens off;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /api/health {
      default_type application/json;
      return 200 '{"status":"ok","version":"1.0.6"}\n';
    }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
nginx_pid=$!

wait_for "http://127.0.0.1:$helper_port/api/health"
wait_for "http://127.0.0.1:$nginx_port/api/health"
if [ "$(curl -fsS "http://127.0.0.1:$helper_port/api/health")" != "$(curl -fsS "http://127.0.0.1:$nginx_port/api/health")" ]; then
  echo "http_health: the two bodies differ" >&2
  exit 1
fi

run_wrk() { # url -> "rate p99"
  local out rate p99
  out="$(wrk -t"$threads" -c"$connections" -d"$duration" --latency "$1")"
  rate="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  echo "$rate $p99"
}

echo "threads=$threads connections=$connections duration=$duration rounds=$rounds"
ratios=()
for round in $(seq 1 "$rounds"); do
  read -r helper_rate helper_p99 < <(run_wrk "http://127.0.0.1:$helper_port/api/health")
  read -r nginx_rate nginx_p99 < <(run_wrk "http://127.0.0.1:$nginx_port/api/health")
  ratio="$(awk -v a="$helper_rate" -v b="$nginx_rate" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "0" }')"
  ratios+=("$ratio")
  printf 'round %s: %-8s %12s req/s p99 %-10s %-8s %12s req/s p99 %-10s ratio %s\n' "$round" \
    helper "$helper_rate" "$helper_p99" nginx "$nginx_rate" "$nginx_p99" "$ratio"
done
median="$(printf '%s\n' "${ratios[@]}" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }')"
echo "ratio helper/nginx (requests per second), median of $rounds rounds: $median"
