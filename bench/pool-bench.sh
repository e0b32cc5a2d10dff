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
bin=build/bin
[ -x "$bin/velmora3-load" ] || { echo "build velmora3-load first (preset default)" >&2; exit 1; }
command -v pgbouncer >/dev/null || PATH=$PATH:/usr/sbin

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
root=$(mktemp -d /tmp/velmora-poolbench-XXXXXX)
chmod 755 "$root"
pgport=$(free_port)
bport=$(free_port)
svcport=$(free_port)
pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n1)
svc=
stop_service() {
  [ -n "$svc" ] || return 0
  kill "$svc" 2>/dev/null || true
  # A child of this shell is reaped by wait; one that setsid forked is watched until it has gone.
  wait "$svc" 2>/dev/null || true
  for _ in $(seq 300); do kill -0 "$svc" 2>/dev/null || break; sleep 0.1; done
  svc=
}
cleanup() {
  stop_service
  [ -f "$root/pgbouncer/pgbouncer.pid" ] && kill "$(cat "$root/pgbouncer/pgbouncer.pid")" 2>/dev/null || true
  runuser -u postgres -- "$pgbin/pg_ctl" -D "$root/postgresql" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$root"
}
trap cleanup EXIT

VELMORA_DB_ROOT=$root VELMORA_PG_PORT=$pgport scripts/db/start-postgresql.sh >/dev/null
export PGPASSWORD=velmora
psql -h 127.0.0.1 -p "$pgport" -U postgres -d postgres -qAtc "ALTER SYSTEM SET max_connections = 1200" >/dev/null
runuser -u postgres -- "$pgbin/pg_ctl" -D "$root/postgresql" -m fast -w restart >/dev/null

mkdir -p "$root/pgbouncer"
# pgbouncer logs in to the server as a user of its own, so that its backends are told apart.
psql -h 127.0.0.1 -p "$pgport" -U postgres -d postgres -qAtc \
  "CREATE ROLE bouncer LOGIN SUPERUSER PASSWORD 'velmora'" >/dev/null
printf '"bouncer" "velmora"\n' >"$root/pgbouncer/userlist.txt"
cat >"$root/pgbouncer/pgbouncer.ini" <<CONF
[databases]
velmora = host=127.0.0.1 port=$pgport dbname=velmora

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $bport
unix_socket_dir =
auth_type = scram-sha-256
auth_file = $root/pgbouncer/userlist.txt
pool_mode = transaction
max_client_conn = 2000
default_pool_size = 16
max_db_connections = 16
logfile = $root/pgbouncer/pgbouncer.log
pidfile = $root/pgbouncer/pgbouncer.pid
CONF
chown -R postgres: "$root/pgbouncer"
runuser -u postgres -- sh -c "ulimit -n \$(ulimit -Hn); pgbouncer -d -q '$root/pgbouncer/pgbouncer.ini'"

home=$root/home
mkdir -p "$home"
admin() { "$bin/velmora3-admin" --home "$home" "$@" >/dev/null; }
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
    # In a session of its own, as pgbouncer (which daemonizes) and PostgreSQL are: see
    # bench/request-path-bench.sh. setsid forks when the job leads a process group.
    setsid "$bin/velmora3" --home "$home" >/dev/null 2>&1 &
    svc=$!
    for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$svcport") 2>/dev/null && break; sleep 0.1; done
    [ "$(cat "/proc/$svc/comm" 2>/dev/null)" = velmora3 ] || svc=$(pgrep -n -f -- "--home $home")
    extra=()
    [ "$conn" = POOLED ] && extra=(--pgbouncer "$bouncer")
    "$bin/velmora3-load" --workload pg --no-echo --port "$svcport" --conn "$conn" --user kim \
      --password demo --clients "$n" --seconds "$seconds" --pg "$direct" "${extra[@]}" \
      --backends --rss-pid "$svc" | grep -v '^workload\|^target' || true
    stop_service
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
