#!/usr/bin/env bash
# Starts a Firebird server (SuperServer) on 127.0.0.1 (port VELMORA_FIREBIRD_PORT) with its own
# root folder VELMORA_DB_ROOT/firebird: configuration, security database (SYSDBA with the password
# of env.sh) and the test database velmora.fdb (UTF8). The system's Firebird configuration is not
# touched. Returns at once when it already runs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/env.sh"
fbserver=/usr/sbin/firebird
lib=$(ls -d /usr/lib/*/firebird/3.0 2>/dev/null | head -n1)
[ -x "$fbserver" ] && [ -n "$lib" ] || { echo "Firebird server is not installed" >&2; exit 1; }
root=$VELMORA_DB_ROOT/firebird
if velmora_listening "$VELMORA_FIREBIRD_PORT"; then exit 0; fi
mkdir -p "$root/lock"
chmod 755 "$VELMORA_DB_ROOT"
export FIREBIRD=$root FIREBIRD_LOCK=$root/lock
if [ ! -f "$root/firebird.conf" ]; then
  cat >"$root/firebird.conf" <<CONF
RemoteServicePort = $VELMORA_FIREBIRD_PORT
RemoteBindAddress = 127.0.0.1
ServerMode = Super
AuthServer = Srp
UserManager = Srp
WireCrypt = Enabled
DatabaseAccess = Full
SecurityDatabase = $root/security3.fdb
CONF
  : >"$root/databases.conf"
  for f in plugins firebird.msg; do ln -sfn "$lib/$f" "$root/$f"; done
  ln -sfn /etc/firebird/3.0/plugins.conf "$root/plugins.conf"
  # The character sets module, which fbintl.conf names $(root)/intl/fbintl. A copy, not a link:
  # the server does not take the character sets of a module whose real path lies elsewhere.
  mkdir -p "$root/intl"
  cp "$lib/intl/libfbintl.so" "$lib/intl/fbintl.conf" "$root/intl/"
  cp /var/lib/firebird/3.0/system/security3.fdb "$root/security3.fdb"
  # Embedded access to our copy (SecurityDatabase names it): set the administrator's password.
  echo "ALTER USER SYSDBA PASSWORD '$VELMORA_FB_PASSWORD' USING PLUGIN Srp; COMMIT;" |
    isql-fb -q -user SYSDBA "$root/security3.fdb" >/dev/null
fi
nohup "$fbserver" </dev/null >"$VELMORA_DB_ROOT/firebird.log" 2>&1 &
velmora_wait 300 velmora_listening "$VELMORA_FIREBIRD_PORT" || {
  echo "Firebird did not start; see $VELMORA_DB_ROOT/firebird.log" >&2
  exit 1
}
db=$root/$VELMORA_DB_NAME.fdb
if [ ! -f "$db" ]; then
  echo "CREATE DATABASE '127.0.0.1/$VELMORA_FIREBIRD_PORT:$db' USER '$VELMORA_FB_USER' PASSWORD '$VELMORA_FB_PASSWORD' PAGE_SIZE 8192 DEFAULT CHARACTER SET UTF8;" |
    isql-fb -q >/dev/null
fi
echo "Firebird: 127.0.0.1/$VELMORA_FIREBIRD_PORT:$db"
