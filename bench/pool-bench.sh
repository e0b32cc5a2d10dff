#!/usr/bin/env bash
# Connection pooling benchmark: the one-row O of velmora3-load's pg workload with 256 and 512
# clients against a PostgreSQL server of its own (own port and data folder, max_connections
# 1200 so that one connection per client fits): the service with a pool of 16 (PoolSize 16), the
# service without a pool, pgbouncer in transaction mode with a pool of 16, and libpq straight to
# the server. Each configuration of the service starts fresh, so that its resident memory growth
# per client is its own. Reports round trips per second, p50/p99, the most client backends seen
# (by database user: pgbouncer's are "bouncer") and the service's resident memory growth per
# client. Everything it started is stopped at the
# end.
#
#   bench/pool-bench.sh [clients, default 256,512] [seconds per level, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
clients=${1:-256,512}
seconds=${2:-5}
# shellcheck source=bench/bench-servers.sh
. bench/bench-servers.sh
bench_servers_init poolbench
bench_postgresql 1200
# pgbouncer logs in to the server as a user of its own, so that its backends are told apart.
psql -h 127.0.0.1 -p "$pgport" -U postgres -d postgres -qAtc \
  "CREATE ROLE bouncer LOGIN SUPERUSER PASSWORD 'velmora'" >/dev/null
bench_pgbouncer transaction 16 bouncer

mkdir -p "$home"
admin set Port "$svcport"
admin set MaxConn 0
admin set KillTime 60
login="SELECT usr_id FROM load_users WHERE grp_id = :grp_id AND usr_id = :usr_id AND passwd = :passwd"
for conn in POOLED:16 UNPOOLED:0; do
  admin conn add --id "${conn%%:*}" --provider PostgreSQL --server 127.0.0.1 --port "$pgport" \
    --database velmora --user velmora --password velmora --login-sql "$login" \
    --pool-size "${conn##*:}"
done

direct="host=127.0.0.1 port=$pgport dbname=velmora user=velmora password=velmora"
bouncer="host=127.0.0.1 port=$bport dbname=velmora user=bouncer password=velmora"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) (2 cores: $(nproc))"
IFS=, read -ra levels <<<"$clients"
for n in "${levels[@]}"; do
  for conn in POOLED UNPOOLED; do
    start_service "$home"
    extra=()
    [ "$conn" = POOLED ] && extra=(--pgbouncer "$bouncer")
    "$bin/velmora3-load" --workload pg --no-echo --port "$svcport" --conn "$conn" --user kim \
      --password demo --clients "$n" --seconds "$seconds" --pg "$direct" "${extra[@]}" \
      --backends --rss-pid "$svc" | grep -v '^workload\|^target' || true
    stop_service
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
