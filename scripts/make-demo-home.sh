#!/usr/bin/env bash
# Creates the demo home folder HOME once: settings file, Files/, the demo SQLite database
# (scripts/demo.sql) and the connection DEMO (provider SQLite, Unicode on, login and version
# SQL) as the default. Parts that exist already are left as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
home=$1
mkdir -p "$home/Files"
home=$(cd "$home" && pwd)
admin=build/bin/velmora3-admin
if [ ! -f "$home/Velmora3.ini" ]; then
  "$admin" --home "$home" set Port 15432
fi
if [ ! -f "$home/demo.db" ]; then
  # Built beside the target and renamed, so an interrupted run never leaves half a database.
  rm -f "$home/demo.db.new"
  sqlite3 -bail "$home/demo.db.new" < scripts/demo.sql
  mv "$home/demo.db.new" "$home/demo.db"
fi
if [ ! -f "$home/Velmora3.dat" ]; then
  "$admin" --home "$home" conn add --id DEMO --provider SQLite --database "$home/demo.db" \
    --unicode 1 \
    --login-sql "SELECT usr_id, usr_name FROM users WHERE grp_id = :grp_id AND usr_id = :usr_id AND passwd = :passwd" \
    --ver-sql "SELECT ver FROM versions WHERE kind = :type"
  "$admin" --home "$home" set Default DEMO
fi
