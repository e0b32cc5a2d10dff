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
# The service runs in a session of its own (setsid), as PostgreSQL and pgbouncer (which
# daemonizes) do and as a service under systemd does in its own cgroup. With the kernel's
# automatic process groups, a program started from the load program's session shares one CPU
# share with the load program's client threads, and its I/O threads wait behind them; the
# PostgreSQL tail at 64 clients then grows several-fold (docs/database.md, "A session of its own").
#
#   bench/request-path-bench.sh [rounds, default 1] [seconds per level, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-1}
seconds=${2:-5}
bin=build/bin
[ -x "$bin/velmora3-load" ] || { echo "build velmora3-load first (preset default)" >&2; exit 1; }
command -v pgbouncer >/dev/null || PATH=$PATH:/usr/sbin

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
root=$(mktemp -d /tmp/velmora-pathbench-XXXXXX)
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
psql -h 127.0.0.1 -p "$pgport" -U postgres -d postgres -qAtc "ALTER SYSTEM SET max_connections = 400" >/dev/null
runuser -u postgres -- "$pgbin/pg_ctl" -D "$root/postgresql" -m fast -w restart >/dev/null

mkdir -p "$root/pgbouncer"
printf '"velmora" "velmora"\n' >"$root/pgbouncer/userlist.txt"
cat >"$root/pgbouncer/pgbouncer.ini" <<CONF
[databases]
velmora = host=127.0.0.1 port=$pgport dbname=velmora

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $bport
unix_socket_dir =
auth_type = scram-sha-256
auth_file = $root/pgbouncer/userlist.txt
pool_mode = session
max_client_conn = 2000
default_pool_size = 100
logfile = $root/pgbouncer/pgbouncer.log
pidfile = $root/pgbouncer/pgbouncer.pid
CONF
chown -R postgres: "$root/pgbouncer"
runuser -u postgres -- sh -c "ulimit -n \$(ulimit -Hn); pgbouncer -d -q '$root/pgbouncer/pgbouncer.ini'"

home=$root/home
scripts/make-demo-home.sh "$home" >/dev/null
admin() { "$bin/velmora3-admin" --home "$home" "$@" >/dev/null; }
admin set Port "$svcport"
admin set MaxConn 0
admin conn add --id PG --provider PostgreSQL --server 127.0.0.1 --port "$pgport" \
  --database velmora --user velmora --password velmora \
  --login-sql "SELECT usr_id, usr_nm FROM load_users WHERE grp_id = :grp_id AND usr_id = :usr_id AND passwd = :passwd" \
  --ver-sql "SELECT ver FROM load_versions WHERE kind = :type"

pg="host=127.0.0.1 dbname=velmora user=velmora password=velmora"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
start_service() {
  setsid "$bin/velmora3" --home "$home" >/dev/null 2>&1 &
  svc=$!
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$svcport") 2>/dev/null && break; sleep 0.1; done
  # setsid forks (and $! is its own process) when the job leads a process group (job control).
  [ "$(cat "/proc/$svc/comm" 2>/dev/null)" = velmora3 ] || svc=$(pgrep -n -f -- "--home $home")
}
load() { "$bin/velmora3-load" --port "$svcport" --seconds "$seconds" "$@" | grep -v '^workload\|^target' || true; }
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) (2 cores: $(nproc))"
for r in $(seq "$rounds"); do
  echo "== round $r ($(date +%T))"
  start_service
  load --workload pg --no-echo --conn PG --user kim --password demo --clients 16,64 \
    --pg "$pg port=$pgport" --pgbouncer "$pg port=$bport"
  load --clients 1,64,512
  load --workload query --conn DEMO --user kim --password demo --db "$home/demo.db" --clients 1,32
  stop_service
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
