#!/usr/bin/env bash
# D round trips with the metrics endpoint on and off (two services of one build, measured
# alternately in one run, 1 and 64 clients), then the time of one /metrics scrape while 1,000
# sessions are open. Usage: bench/metrics-overhead.sh [build/bin] [rounds]
set -euo pipefail
bin=${1:-build/bin}
rounds=${2:-3}
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start() {  # $1 name, $2 settings lines
  mkdir -p "$work/$1"
  printf '[Setup]\n%b' "$2" > "$work/$1/Velmora3.ini"
  "$bin/velmora3" --home "$work/$1" >/dev/null 2>&1 &
  pids+=($!)
}
on_port=$(free_port); off_port=$(free_port); metrics_port=$(free_port)
start on "Port=$on_port\nMetricsPort=$metrics_port\nMaxConn=2000\n"
start off "Port=$off_port\nMaxConn=2000\n"
sleep 1
for r in $(seq 1 "$rounds"); do
  for side in off on; do
    port=$off_port; [ "$side" = on ] && port=$on_port
    "$bin/velmora3-load" --port "$port" --clients 1,64 --seconds 5 --no-echo --workload ping |
      sed "s/^/round $r metrics $side: /"
  done
done

# 1,000 open sessions on the service with metrics, then 50 scrapes.
python3 - "$on_port" "$metrics_port" <<'PY'
import socket, sys, time, urllib.request
port, mport = int(sys.argv[1]), int(sys.argv[2])
socks = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", port)); s.recv(64); socks.append(s)
url = f"http://127.0.0.1:{mport}/metrics"
body = urllib.request.urlopen(url).read()
assert b"velmora3_connections_open 1000" in body, "1000 sessions not open"
times = []
for _ in range(50):
    t = time.perf_counter(); urllib.request.urlopen(url).read(); times.append(time.perf_counter() - t)
times.sort()
print(f"scrape with 1000 sessions: median {times[25]*1000:.2f} ms, max {times[-1]*1000:.2f} ms, "
      f"{len(body)} bytes")
PY
