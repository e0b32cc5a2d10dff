#!/usr/bin/env bash
# Fault test: starts PostgreSQL, MariaDB and Firebird servers of its own (own ports and data in a
# temporary folder, never the shared test servers), then runs the FaultTest cases of
# test_service, which kill each server in the middle of an X batch and restart it. Every server
# it started is stopped at the end.
#
#   scripts/fault-test.sh [gtest filter, default FaultTest*]
set -euo pipefail
cd "$(dirname "$0")/.."
filter=${1:-'*FaultTest*'}
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target test_service velmora3 >/dev/null

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
export VELMORA_DB_ROOT
VELMORA_DB_ROOT=$(mktemp -d /tmp/velmora-fault-XXXXXX)
chmod 755 "$VELMORA_DB_ROOT"
export VELMORA_PG_PORT VELMORA_MARIADB_PORT VELMORA_FIREBIRD_PORT
VELMORA_PG_PORT=$(free_port)
VELMORA_MARIADB_PORT=$(free_port)
VELMORA_FIREBIRD_PORT=$(free_port)
# Stops the servers of this run only: each is found through its own folder below VELMORA_DB_ROOT.
cleanup() {
  local root=$VELMORA_DB_ROOT pid bin
  bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n1)
  if [ -f "$root/postgresql/postmaster.pid" ]; then
    runuser -u postgres -- "$bin/pg_ctl" -D "$root/postgresql" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  if [ -f "$root/mariadb-run/mysqld.pid" ]; then
    kill -KILL "$(cat "$root/mariadb-run/mysqld.pid")" 2>/dev/null || true
  fi
  for pid in $(pgrep -x firebird || true); do
    # A server that ended meanwhile has no environ: the redirection's error goes too.
    if { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qx "FIREBIRD=$root/firebird"; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  sleep 1
  [ "${VELMORA_FAULT_KEEP:-0}" = 1 ] || rm -rf "$root"
}
trap cleanup EXIT
for s in start-postgresql start-mariadb start-firebird; do
  scripts/db/$s.sh >/dev/null
done
# The test kills and restarts these servers through this variable.
export VELMORA_FAULT_SERVERS=1
VELMORA_DB_REQUIRED=1 build/bin/test_service --gtest_filter="$filter"
