#!/usr/bin/env bash
# Starts a MariaDB server on 127.0.0.1 (port VELMORA_MARIADB_PORT) with its data in
# VELMORA_DB_ROOT/mariadb, running as the system user mysql, with the user and database of env.sh
# (utf8mb4). Returns at once when it already runs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/env.sh"
command -v mariadbd >/dev/null || PATH=$PATH:/usr/sbin
command -v mariadbd >/dev/null || { echo "MariaDB server is not installed" >&2; exit 1; }
data=$VELMORA_DB_ROOT/mariadb
run=$VELMORA_DB_ROOT/mariadb-run
if velmora_listening "$VELMORA_MARIADB_PORT"; then exit 0; fi
mkdir -p "$VELMORA_DB_ROOT" "$run"
chmod 755 "$VELMORA_DB_ROOT"
chown mysql: "$run"
if [ ! -d "$data/mysql" ]; then
  rm -rf "$data"
  mkdir -p "$data"
  chown mysql: "$data"
  mariadb-install-db --no-defaults --user=mysql --datadir="$data" --auth-root-authentication-method=socket \
    --skip-test-db >"$VELMORA_DB_ROOT/mariadb-install.log" 2>&1
fi
# --no-defaults: the system's my.cnf (port, socket, data folder) must not apply.
nohup mariadbd --no-defaults --user=mysql --datadir="$data" --port="$VELMORA_MARIADB_PORT" \
  --bind-address=127.0.0.1 --socket="$run/mysqld.sock" --pid-file="$run/mysqld.pid" \
  --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci \
  --innodb-flush-log-at-trx-commit=0 --innodb-buffer-pool-size=128M --skip-log-bin \
  --log-error="$VELMORA_DB_ROOT/mariadb.log" </dev/null >/dev/null 2>&1 &
velmora_wait 600 mariadb-admin --no-defaults --socket="$run/mysqld.sock" -uroot ping || {
  echo "MariaDB did not start; see $VELMORA_DB_ROOT/mariadb.log" >&2
  exit 1
}
mariadb --no-defaults --socket="$run/mysqld.sock" -uroot <<SQL
CREATE DATABASE IF NOT EXISTS \`$VELMORA_DB_NAME\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
CREATE USER IF NOT EXISTS '$VELMORA_DB_USER'@'127.0.0.1' IDENTIFIED BY '$VELMORA_DB_PASSWORD';
CREATE USER IF NOT EXISTS '$VELMORA_DB_USER'@'localhost' IDENTIFIED BY '$VELMORA_DB_PASSWORD';
GRANT ALL ON *.* TO '$VELMORA_DB_USER'@'127.0.0.1';
GRANT ALL ON *.* TO '$VELMORA_DB_USER'@'localhost';
SQL
echo "MariaDB: 127.0.0.1:$VELMORA_MARIADB_PORT, database $VELMORA_DB_NAME"
