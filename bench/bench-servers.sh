# shellcheck shell=bash
# Sourced by the benchmark scripts (run from the repository's root, `set -euo pipefail`): a
# PostgreSQL server and a pgbouncer of their own in a temporary folder, the service started in a
# session of its own, and the clean-up of all three when the script exits.
#
#   bench_servers_init NAME        folder /tmp/velmora-NAME-XXXXXX ($root, the service's home
#                                  $home inside it, not made), free ports $pgport, $bport and
#                                  $svcport, $bin; the EXIT trap stops everything
#   bench_postgresql MAXCONN       starts the server with max_connections MAXCONN
#   bench_pgbouncer MODE POOL USER pgbouncer on $bport in MODE with POOL server connections,
#                                  logging in to the server as USER (password velmora)
#   start_service HOME / stop_service
#                                  the service of HOME in a session of its own ($svc its pid)
#   admin ARGS...                  velmora3-admin on the home in $home, quietly
#
# The service runs in a session of its own as PostgreSQL and pgbouncer (which daemonizes) do, and
# as a service under systemd does in its own cgroup: with the kernel's automatic process groups, a
# program started from the load program's session shares one CPU share with the load program's
# client threads (docs/database.md, "A session of its own for the service in the benchmarks").

bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

bench_servers_init() {
  bin=build/bin
  [ -x "$bin/velmora3-load" ] || { echo "build velmora3-load first (preset default)" >&2; exit 1; }
  command -v pgbouncer >/dev/null || PATH=$PATH:/usr/sbin
  root=$(mktemp -d "/tmp/velmora-$1-XXXXXX")
  chmod 755 "$root"
  home=$root/home
  pgport=$(bench_free_port)
  bport=$(bench_free_port)
  svcport=$(bench_free_port)
  pgbin=$(find /usr/lib/postgresql -mindepth 2 -maxdepth 2 -name bin | sort -V | tail -n1)
  svc=
  export PGPASSWORD=velmora
  trap bench_cleanup EXIT
}

bench_postgresql() {
  VELMORA_DB_ROOT=$root VELMORA_PG_PORT=$pgport scripts/db/start-postgresql.sh >/dev/null
  psql -h 127.0.0.1 -p "$pgport" -U postgres -d postgres -qAtc \
    "ALTER SYSTEM SET max_connections = $1" >/dev/null
  runuser -u postgres -- "$pgbin/pg_ctl" -D "$root/postgresql" -m fast -w restart >/dev/null
}

bench_pgbouncer() {
  local mode=$1 pool=$2 user=$3
  mkdir -p "$root/pgbouncer"
  printf '"%s" "velmora"\n' "$user" >"$root/pgbouncer/userlist.txt"
  cat >"$root/pgbouncer/pgbouncer.ini" <<CONF
[databases]
velmora = host=127.0.0.1 port=$pgport dbname=velmora

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $bport
unix_socket_dir =
auth_type = scram-sha-256
auth_file = $root/pgbouncer/userlist.txt
pool_mode = $mode
max_client_conn = 2000
default_pool_size = $pool
max_db_connections = $pool
logfile = $root/pgbouncer/pgbouncer.log
pidfile = $root/pgbouncer/pgbouncer.pid
CONF
  chown -R postgres: "$root/pgbouncer"
  runuser -u postgres -- sh -c "ulimit -n \$(ulimit -Hn); pgbouncer -d -q '$root/pgbouncer/pgbouncer.ini'"
}

admin() { "$bin/velmora3-admin" --home "$home" "$@" >/dev/null; }

start_service() {
  # The service writes down its own pid before it starts: setsid forks (and $! would be setsid's)
  # when the job leads a process group, as under job control.
  # shellcheck disable=SC2016  # the inner shell expands them
  setsid sh -c 'echo $$ >"$1"; exec "$2" --home "$3"' sh "$root/service.pid" "$bin/velmora3" "$1" \
    >/dev/null 2>&1 &
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$svcport") 2>/dev/null && break; sleep 0.1; done
  svc=$(cat "$root/service.pid")
}

stop_service() {
  [ -n "$svc" ] || return 0
  kill "$svc" 2>/dev/null || true
  # A child of this shell is reaped by wait; one that setsid forked is watched until it has gone.
  wait "$svc" 2>/dev/null || true
  for _ in $(seq 300); do kill -0 "$svc" 2>/dev/null || break; sleep 0.1; done
  svc=
}

bench_cleanup() {
  stop_service
  if [ -f "$root/pgbouncer/pgbouncer.pid" ]; then
    kill "$(cat "$root/pgbouncer/pgbouncer.pid")" 2>/dev/null || true
  fi
  runuser -u postgres -- "$pgbin/pg_ctl" -D "$root/postgresql" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$root"
}
