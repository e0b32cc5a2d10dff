#!/usr/bin/env bash
# Starts a PostgreSQL server on 127.0.0.1 (port VELMORA_PG_PORT) with its data in
# VELMORA_DB_ROOT/postgresql, running as the system user postgres, with the user and database of
# env.sh (password authentication). Returns at once when it already runs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/env.sh"
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n1)
[ -x "$bin/pg_ctl" ] || { echo "PostgreSQL server is not installed" >&2; exit 1; }
data=$VELMORA_DB_ROOT/postgresql
sock=$VELMORA_DB_ROOT/postgresql-run
if velmora_listening "$VELMORA_PG_PORT"; then exit 0; fi
as_pg() { if [ "$(id -un)" = postgres ]; then "$@"; else runuser -u postgres -- "$@"; fi; }
mkdir -p "$VELMORA_DB_ROOT"
chmod 755 "$VELMORA_DB_ROOT"
mkdir -p "$sock"
chown postgres: "$sock"
if [ ! -f "$data/PG_VERSION" ]; then
  rm -rf "$data"
  mkdir -p "$data"
  chown postgres: "$data"
  pwfile=$(mktemp)
  echo "$VELMORA_DB_PASSWORD" >"$pwfile"
  chown postgres "$pwfile"
  as_pg "$bin/initdb" -D "$data" -U postgres -E UTF8 --locale=C.UTF-8 -A scram-sha-256 \
    --pwfile="$pwfile" >"$VELMORA_DB_ROOT/postgresql-initdb.log"
  rm -f "$pwfile"
  {
    echo "listen_addresses = '127.0.0.1'"
    echo "port = $VELMORA_PG_PORT"
    echo "unix_socket_directories = '$sock'"
    echo "fsync = off"
    echo "synchronous_commit = off"
    echo "full_page_writes = off"
    # Room for the benchmarks' 64-client levels of the service, pgbouncer and libpq at once.
    echo "max_connections = 300"
  } >>"$data/postgresql.conf"
fi
rm -f "$data/postmaster.pid"
as_pg "$bin/pg_ctl" -D "$data" -l "$sock/postgresql.log" -w -t 60 start >/dev/null
export PGPASSWORD=$VELMORA_DB_PASSWORD
psql=(psql -h 127.0.0.1 -p "$VELMORA_PG_PORT" -U postgres -d postgres -v ON_ERROR_STOP=1 -qtA)
if [ -z "$("${psql[@]}" -c "select 1 from pg_roles where rolname = '$VELMORA_DB_USER'")" ]; then
  "${psql[@]}" -c "create role $VELMORA_DB_USER login superuser password '$VELMORA_DB_PASSWORD'"
fi
if [ -z "$("${psql[@]}" -c "select 1 from pg_database where datname = '$VELMORA_DB_NAME'")" ]; then
  "${psql[@]}" -c "create database $VELMORA_DB_NAME owner $VELMORA_DB_USER encoding 'UTF8' template template0"
fi
echo "PostgreSQL: 127.0.0.1:$VELMORA_PG_PORT, database $VELMORA_DB_NAME"
