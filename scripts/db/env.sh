# Where the test database servers live and how to reach them. Sourced by the start scripts; the
# tests read the same values from the environment (see tests/database/servers.h) or use these
# defaults.
VELMORA_DB_ROOT=${VELMORA_DB_ROOT:-/tmp/velmora-db}
VELMORA_DB_USER=${VELMORA_DB_USER:-velmora}
VELMORA_DB_PASSWORD=${VELMORA_DB_PASSWORD:-velmora}
VELMORA_DB_NAME=${VELMORA_DB_NAME:-velmora}
VELMORA_PG_PORT=${VELMORA_PG_PORT:-55432}
VELMORA_MARIADB_PORT=${VELMORA_MARIADB_PORT:-53306}
VELMORA_FIREBIRD_PORT=${VELMORA_FIREBIRD_PORT:-53050}
# pgbouncer in front of PostgreSQL, for the pg workload of velmora3-load only.
VELMORA_PGBOUNCER_PORT=${VELMORA_PGBOUNCER_PORT:-56432}
# Firebird's administrator: the tests log in as this user (the client's default user name).
VELMORA_FB_USER=${VELMORA_FB_USER:-SYSDBA}
VELMORA_FB_PASSWORD=${VELMORA_FB_PASSWORD:-velmora}

# Waits until the command succeeds, up to $1 tenths of a second.
velmora_wait() {
  local tries=$1
  shift
  while ! "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    if ((tries <= 0)); then return 1; fi
    sleep 0.1
  done
}

# True when something listens on 127.0.0.1:$1.
velmora_listening() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}
