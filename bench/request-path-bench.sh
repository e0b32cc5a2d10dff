#!/usr/bin/env bash
# The request path's benchmark: each target against its floor, side by side in one run of
# velmora3-load, on a PostgreSQL server and a pgbouncer of its own (own ports and folder):
#  - the one-row O against PostgreSQL, 16 and 64 clients: the service (one database connection
#    per session) against pgbouncer in session mode and libpq straight to the server;
#  - D round trips, 1, 64 and 512 clients, against the echo floors (thread per connection, and
#    event-driven in this program and in a process of its own);
#  - the one-row SQLite O of the demo home, 1 and 32 clients, against the query run in-process
#    and the echo floors.
# Rounds repeat the three; the service starts fresh for each. Everything it started is stopped at
# the end.
#
# The service runs in a session of its own (bench/bench-servers.sh says why).
#
#   bench/request-path-bench.sh [rounds, default 1] [seconds per level, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-1}
seconds=${2:-5}
# shellcheck source=bench/bench-servers.sh
. bench/bench-servers.sh
bench_servers_init pathbench
bench_postgresql 400
bench_pgbouncer session 100 velmora

scripts/make-demo-home.sh "$home" >/dev/null
admin set Port "$svcport"
admin set MaxConn 0
admin conn add --id PG --provider PostgreSQL --server 127.0.0.1 --port "$pgport" \
  --database velmora --user velmora --password velmora \
  --login-sql "SELECT usr_id, usr_nm FROM load_users WHERE grp_id = :grp_id AND usr_id = :usr_id AND passwd = :passwd" \
  --ver-sql "SELECT ver FROM load_versions WHERE kind = :type"

pg="host=127.0.0.1 dbname=velmora user=velmora password=velmora"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
load() { "$bin/velmora3-load" --port "$svcport" --seconds "$seconds" "$@" | grep -v '^workload\|^target' || true; }
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) (2 cores: $(nproc))"
for r in $(seq "$rounds"); do
  echo "== round $r ($(date +%T))"
  start_service "$home"
  load --workload pg --no-echo --conn PG --user kim --password demo --clients 16,64 \
    --pg "$pg port=$pgport" --pgbouncer "$pg port=$bport"
  load --clients 1,64,512
  load --workload query --conn DEMO --user kim --password demo --db "$home/demo.db" --clients 1,32
  stop_service
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
