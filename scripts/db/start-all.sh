#!/usr/bin/env bash
# Starts every test database server and registers the ODBC drivers (each step returns at once
# when already done). Exits non-zero when one of them failed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
status=0
for s in register-odbc start-postgresql start-mariadb start-firebird; do
  "$here/$s.sh" || { echo "scripts/db/$s.sh failed" >&2; status=1; }
done
exit $status
