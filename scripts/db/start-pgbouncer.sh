#!/usr/bin/env bash
# Starts pgbouncer on 127.0.0.1 (port VELMORA_PGBOUNCER_PORT) in session mode in front of the
# test PostgreSQL server (scripts/db/start-postgresql.sh), with its files in
# VELMORA_DB_ROOT/pgbouncer, running as the system user postgres (pgbouncer refuses root). Only
# the pg workload of velmora3-load needs it; stop-all.sh stops it. Returns at once when it
# already runs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/env.sh"
command -v pgbouncer >/dev/null || PATH=$PATH:/usr/sbin
command -v pgbouncer >/dev/null || { echo "pgbouncer is not installed" >&2; exit 1; }
if velmora_listening "$VELMORA_PGBOUNCER_PORT"; then exit 0; fi
"$here/start-postgresql.sh" >/dev/null
dir=$VELMORA_DB_ROOT/pgbouncer
mkdir -p "$dir"
# The password in plain text: pgbouncer then answers the clients' SCRAM exchange and does its own
# with the server.
printf '"%s" "%s"\n' "$VELMORA_DB_USER" "$VELMORA_DB_PASSWORD" >"$dir/userlist.txt"
cat >"$dir/pgbouncer.ini" <<CONF
[databases]
$VELMORA_DB_NAME = host=127.0.0.1 port=$VELMORA_PG_PORT dbname=$VELMORA_DB_NAME

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $VELMORA_PGBOUNCER_PORT
unix_socket_dir =
auth_type = scram-sha-256
auth_file = $dir/userlist.txt
pool_mode = session
max_client_conn = 200
default_pool_size = 64
logfile = $dir/pgbouncer.log
pidfile = $dir/pgbouncer.pid
CONF
chown -R postgres: "$dir"
chmod 700 "$dir"
runuser -u postgres -- pgbouncer -d -q "$dir/pgbouncer.ini"
velmora_wait 100 velmora_listening "$VELMORA_PGBOUNCER_PORT" || {
  echo "pgbouncer did not start; see $dir/pgbouncer.log" >&2
  exit 1
}
echo "pgbouncer: 127.0.0.1:$VELMORA_PGBOUNCER_PORT, database $VELMORA_DB_NAME (session mode)"
