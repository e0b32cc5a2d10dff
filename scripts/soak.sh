#!/usr/bin/env bash
# Soak test: N clients for T minutes of mixed O/X/D/L requests with connection churn against a
# velmora3 of this build, on an SQLite database of its own. Prints requests, error replies, lost
# replies and the service's resident memory at the start, after one minute and at the end, then
# the service's exit status and the error entries of its log.
#
#   scripts/soak.sh [CLIENTS=64] [MINUTES=10]
#
# Exits non-zero when a reply was lost or the service did not stop cleanly.
set -euo pipefail
cd "$(dirname "$0")/.."
clients=${1:-64}
minutes=${2:-10}
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target velmora3 velmora3-admin velmora3-soak >/dev/null
bin=$PWD/build/bin

home=$(mktemp -d /tmp/velmora-soak-XXXXXX)
svc=
cleanup() {
  [ -n "$svc" ] && kill "$svc" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT

# The database: WAL, so readers and the one writer at a time do not wait for each other.
sqlite3 "$home/soak.db" <<SQL
PRAGMA journal_mode = WAL;
CREATE TABLE users (grp_id VARCHAR(10), usr_id VARCHAR(20), passwd VARCHAR(20));
INSERT INTO users VALUES ('G1', 'soak', 'soak');
CREATE TABLE soak_items (id INTEGER PRIMARY KEY, note VARCHAR(40));
WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < 999)
INSERT INTO soak_items SELECT x, 'item ' || x FROM c;
SQL
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("", 0)); print(s.getsockname()[1])')
printf '[Setup]\nPort=%s\nMaxConn=0\n' "$port" >"$home/Velmora3.ini"
"$bin/velmora3-admin" --home "$home" conn add --id SOAK --provider SQLite \
  --database "$home/soak.db" --unicode 1 \
  --login-sql "SELECT usr_id FROM users WHERE grp_id = :grp_id AND usr_id = :usr_id AND passwd = :passwd" \
  >/dev/null
"$bin/velmora3" --home "$home" &
svc=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

status=0
"$bin/velmora3-soak" --port "$port" --pid "$svc" --clients "$clients" --minutes "$minutes" \
  --conn SOAK --group G1 --user soak --password soak || status=1

start=$(date +%s.%N)
kill "$svc"
wait "$svc" || status=1
svc=
echo "service stopped in $(echo "$(date +%s.%N) - $start" | bc) s"
log=$(cat "$home"/Log/*.log)
[ -n "${VELMORA_SOAK_LOG:-}" ] && cp "$home"/Log/*.log "$VELMORA_SOAK_LOG"
echo "log: $(printf '%s' "$log" | wc -c) bytes, $(printf '%s' "$log" | grep -c 'Error No\.' || true) error blocks"
exit $status
