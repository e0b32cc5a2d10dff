#!/usr/bin/env bash
# Stops the test database servers that start-all.sh started (by their own pid files / pids).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/env.sh"
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n1)
if [ -f "$VELMORA_DB_ROOT/postgresql/postmaster.pid" ]; then
  runuser -u postgres -- "$bin/pg_ctl" -D "$VELMORA_DB_ROOT/postgresql" -m fast -w stop >/dev/null
fi
pidfile=$VELMORA_DB_ROOT/pgbouncer/pgbouncer.pid
if [ -f "$pidfile" ]; then
  kill "$(cat "$pidfile")" 2>/dev/null
  velmora_wait 100 test ! -e "$pidfile"
fi
pidfile=$VELMORA_DB_ROOT/mariadb-run/mysqld.pid
if [ -f "$pidfile" ]; then
  kill "$(cat "$pidfile")" 2>/dev/null
  velmora_wait 300 test ! -e "$pidfile"
fi
# The Firebird server has no pid file: find the process whose root is ours.
for pid in $(pgrep -x firebird); do
  if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "FIREBIRD=$VELMORA_DB_ROOT/firebird"; then
    kill "$pid"
    # The server may keep running after SIGTERM while its worker threads wind down; a test
    # server holds nothing worth waiting for beyond a few seconds.
    velmora_wait 50 test ! -e "/proc/$pid" || kill -KILL "$pid" 2>/dev/null
  fi
done
exit 0
