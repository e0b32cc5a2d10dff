#!/usr/bin/env bash
# Runs INSIDE a throwaway root (chroot) as root, with the packages in /velmora-debs and the
# project version in $VELMORA_VERSION; scripts/package-smoke.sh and scripts/package-check.sh
# call it. $VELMORA_INSTALL: "dpkg" installs them here (every dependency is present already),
# "installed" means the caller has installed them. The root has a network namespace of its own
# (port 15432 is free there).
#
# Install the three packages; check the user, the home and the unit; configure an SQLite
# connection with velmora3-admin --home /var/lib/velmora3; start velmora3 as the user velmora;
# run a query with velmora3-client; build the SDK example with CMake (shared and static) and
# with pkg-config and run it; stop; remove (data kept); purge (data gone).
set -euo pipefail
export LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive
debs=/velmora-debs
home=/var/lib/velmora3
unit=VelmoraDBMiddleware3.service
version=${VELMORA_VERSION:?}
port=15432
step() { echo "--- $*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

step "install ($VELMORA_INSTALL)"
case $VELMORA_INSTALL in
  dpkg) dpkg -i "$debs"/*.deb >/dev/null ;;
  installed) ;;  # the caller installed them (with the archive's dependencies)
  *) fail "VELMORA_INSTALL: dpkg or installed" ;;
esac
for p in velmora3 velmora3-manager libvelmora3client-dev; do
  [ "$(dpkg-query -W -f='${Status} ${Version}' "$p")" = "install ok installed $version" ] ||
    fail "$p is not installed at $version"
done

step "user, home and unit"
getent passwd velmora >/dev/null || fail "no user velmora"
[ "$(stat -c '%U:%G %a' "$home")" = "velmora:velmora 2770" ] || fail "home: $(stat -c '%U:%G %a' "$home")"
for d in Log Files; do
  [ "$(stat -c %U "$home/$d")" = velmora ] || fail "$home/$d is not velmora's"
done
[ "$(cat "$home/Velmora3.ini")" = $'[Setup]\nPort=15432' ] || fail "no default settings file"
[ -f /lib/systemd/system/$unit ] || fail "no unit"
[ -L /etc/systemd/system/multi-user.target.wants/$unit ] || fail "unit not enabled"
grep -qx "ExecStart=/usr/bin/velmora3 --home $home" /lib/systemd/system/$unit || fail "unit ExecStart"
grep -qx "User=velmora" /lib/systemd/system/$unit || fail "unit User"

step "--version"
for p in velmora3 velmora3-admin velmora3-client velmora3-manager; do
  [ "$(env -u DISPLAY $p --version)" = "$p $version" ] || fail "$p --version: $($p --version)"
done

step "man pages"
for m in man8/velmora3.8 man8/velmora3-admin.8 man1/velmora3-client.1 man5/velmora3.ini.5 \
         man1/velmora3-manager.1; do
  f=/usr/share/man/$m.gz
  [ -f "$f" ] || fail "no $f"
  if command -v man >/dev/null; then
    warnings=$(MANWIDTH=80 man --warnings -l "$f" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$m: $warnings"
    MANWIDTH=80 man -l "$f" | grep -q "Velmora $version" || fail "$m has no version footer"
  fi
done

if command -v systemd-analyze >/dev/null; then
  step "systemd-analyze verify and security"
  systemd-analyze verify /lib/systemd/system/$unit
  systemd-analyze security --offline=true --threshold=20 /lib/systemd/system/$unit |
    tail -1
fi

step "configure an SQLite connection with velmora3-admin"
mkdir -p "$home/data"
sqlite3 -bail "$home/data/pkg.db" <<'SQL'
CREATE TABLE users (grp_id TEXT, usr_id TEXT, usr_name TEXT, passwd TEXT);
INSERT INTO users VALUES ('G1', 'kim', '김철수', 'pw');
CREATE TABLE versions (kind TEXT, ver TEXT);
INSERT INTO versions VALUES ('app', '9.8.7');
CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, price INTEGER);
INSERT INTO items VALUES (1, '사과', 3500), (2, '배', 4200), (3, '감귤', 6900);
SQL
chown -R velmora:velmora "$home/data"
velmora3-admin --home "$home" set Port $port
velmora3-admin --home "$home" conn add --id PKG --provider SQLite --database "$home/data/pkg.db" \
  --login-sql "SELECT usr_id, usr_name FROM users WHERE grp_id = :grp_id AND usr_id = :usr_id AND passwd = :passwd" \
  --ver-sql "SELECT ver FROM versions WHERE kind = :type"
velmora3-admin --home "$home" set Default PKG
# Written by root, but the files belong to the home's owner, so the service can read them.
for f in Velmora3.ini Velmora3.dat; do
  [ "$(stat -c %U:%G "$home/$f")" = velmora:velmora ] || fail "$f: $(stat -c %U:%G "$home/$f")"
done
# Without --home an installed program uses the packaged home.
velmora3-admin get Default | grep -qx PKG || fail "velmora3-admin without --home"

step "start velmora3 as velmora"
setpriv --reuid=velmora --regid=velmora --init-groups velmora3 --home "$home" >/tmp/velmora3.out 2>&1 &
svc=$!
for _ in $(seq 100); do
  velmora3-client --port $port ping >/dev/null 2>&1 && break
  kill -0 $svc 2>/dev/null || { cat /tmp/velmora3.out; fail "velmora3 ended"; }
  sleep 0.1
done
[ "$(stat -c %U /proc/$svc)" = velmora ] || fail "velmora3 does not run as velmora"

step "query with velmora3-client"
out=$(echo pw | velmora3-client --port $port --conn PKG --group G1 --user kim --password-stdin \
  query "SELECT id, name, price FROM items WHERE price < :max ORDER BY id" --param integer:5000)
echo "$out"
grep -q '사과' <<<"$out" && grep -q '(2 rows)' <<<"$out" || fail "query output"
[ "$(velmora3-client --port $port --conn PKG version app)" = 9.8.7 ] || fail "version query"

step "SDK example: CMake (shared, static) and pkg-config"
rm -rf /tmp/sdk && cp -r /usr/share/doc/libvelmora3client-dev/examples /tmp/sdk
export VELMORA_GROUP=G1 VELMORA_USER=kim VELMORA_PASSWORD=pw
for kind in shared static; do
  cmake -S /tmp/sdk -B /tmp/sdk/build-$kind -DVELMORA_STATIC=$([ $kind = static ] && echo ON || echo OFF) >/dev/null
  cmake --build /tmp/sdk/build-$kind >/dev/null
  exe=/tmp/sdk/build-$kind/velmora3-example
  if [ $kind = shared ]; then
    ldd $exe | grep -q 'libvelmora3client.so.3 => /' || fail "shared example: $(ldd $exe)"
  else
    ! ldd $exe | grep -q libvelmora3client || fail "static example links the shared library"
  fi
  out=$($exe 127.0.0.1 $port PKG "SELECT name FROM items WHERE id = :id" integer:2)
  echo "$out"
  grep -q '배' <<<"$out" && grep -q "^built with libvelmora3client $version\$" <<<"$out" ||
    fail "$kind example output"
done
for mk in "" STATIC=1; do
  make -s -C /tmp/sdk clean
  make -s -C /tmp/sdk $mk >/dev/null
  /tmp/sdk/velmora3-example localhost $port PKG "SELECT count(*) AS n FROM items" | grep -q '^(1 row)$' ||
    fail "pkg-config example ($mk)"
done

step "stop"
kill -TERM $svc
wait $svc || fail "velmora3 exit status $?"
grep -aq 'The Service Stopped!' "$home"/Log/Velmora3_*.log || fail "no stop in the log"

step "remove keeps the data, purge removes it"
dpkg -r velmora3-manager libvelmora3client-dev velmora3 >/dev/null
[ -f "$home/Velmora3.dat" ] || fail "remove deleted the connection list"
[ ! -e /usr/bin/velmora3 ] || fail "remove left the program"
dpkg --purge velmora3 >/dev/null
[ ! -e "$home" ] || fail "purge left $home"
[ ! -e /lib/systemd/system/$unit ] && [ ! -L /etc/systemd/system/multi-user.target.wants/$unit ] ||
  fail "purge left the unit"
echo "package scenario: all checks passed"
