#!/usr/bin/env bash
# Creates the demo home folder (settings file, connection list, Files/) when it does not exist.
set -euo pipefail
cd "$(dirname "$0")/.."
home=$1
mkdir -p "$home/Files"
admin=build/bin/velmora3-admin
if [ ! -f "$home/Velmora3.ini" ]; then
  "$admin" --home "$home" set Port 15432
fi
if [ ! -f "$home/Velmora3.dat" ]; then
  "$admin" --home "$home" conn add --id DEMO --provider SQLite --database "$home/demo.db"
  "$admin" --home "$home" set Default DEMO
fi
