#!/bin/bash
# Runs as a one-shot unit when scripts/package-check.sh boots its Debian root with systemd
# (systemd-nspawn): the packaged unit VelmoraDBMiddleware3.service under a real systemd, with
# every hardening option in force. Enabled but not started before a connection exists; started
# with velmora3-admin service start; a login, a query, an insert into the SQLite database below
# the home and a file upload through it; stopped. Writes /velmora-boot.log, ending in
# "RESULT: N failures", and powers the container off.
exec >/velmora-boot.log 2>&1
set -u
unit=VelmoraDBMiddleware3.service
home=/var/lib/velmora3
fails=0
check() {
  if "$@"; then echo "ok: $*"; else echo "FAIL: $*"; fails=$((fails + 1)); fi
}
not() { ! "$@"; }

check systemctl -q is-enabled $unit
check not systemctl -q is-active $unit
check test "$(systemctl show -p ConditionResult --value $unit)" = no

mkdir -p $home/data
sqlite3 $home/data/boot.db "CREATE TABLE users (grp_id TEXT, usr_id TEXT, passwd TEXT);
  INSERT INTO users VALUES ('G1', 'kim', 'pw'); CREATE TABLE t (id INTEGER, name TEXT);
  INSERT INTO t VALUES (1, '하나');"
chown -R velmora:velmora $home/data
check velmora3-admin --home $home conn add --id BOOT --provider SQLite --database $home/data/boot.db \
  --login-sql "SELECT usr_id FROM users WHERE grp_id = :grp_id AND usr_id = :usr_id AND passwd = :passwd"
check velmora3-admin set Default BOOT
check velmora3-admin service start
for _ in $(seq 50); do systemctl -q is-active $unit && break; sleep 0.1; done
check systemctl -q is-active $unit
check velmora3-admin service status
pid=$(systemctl show -p MainPID --value $unit)
check test "$(stat -c %U /proc/"$pid")" = velmora
client() { echo pw | velmora3-client --group G1 --user kim --password-stdin "$@"; }
check client exec "INSERT INTO t VALUES (2, '둘')"
out=$(client query "SELECT id, name FROM t ORDER BY id")
echo "$out"
check grep -q '(2 rows)' <<<"$out"
echo upload > /tmp/up.txt
check client put 'in\up.txt' /tmp/up.txt
check test "$(stat -c %U $home/Files/in/up.txt)" = velmora
check test "$(systemctl show -p NRestarts --value $unit)" = 0
systemctl show $unit -p User -p LimitNOFILE -p ProtectSystem -p CapabilityBoundingSet
check velmora3-admin service stop
for _ in $(seq 50); do systemctl -q is-active $unit || break; sleep 0.1; done
check not systemctl -q is-active $unit
check grep -aq 'The Service Stopped!' $home/Log/Velmora3_*.log
journalctl -u $unit --no-pager | tail -5
echo "RESULT: $fails failures"
systemctl poweroff
