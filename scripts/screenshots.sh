#!/usr/bin/env bash
# Screenshots of velmora3-manager for the README, taken under Xvfb with a window manager:
# docs/manager-login.png, docs/manager-main.png, docs/manager-chgpw.png, docs/manager-working.png,
# docs/manager-service.png, docs/manager-clients.png, docs/manager-log.png.
# Works on a demo home folder in a temporary directory; the service it starts there (pid-file
# control) is stopped again before the script ends. Run as root on Debian 12 (installs what is
# missing: Xvfb, openbox, xdotool, ImageMagick).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

tools=(xvfb openbox xdotool imagemagick)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
scripts/install-deps.sh
scripts/build.sh default

work=$(mktemp -d)
home="$work/home"
mkdir -p "$home" "$work/run"
chmod 700 "$work/run"
admin="$root/build/bin/velmora3-admin"
sqlite3 -bail "$home/demo.db" < scripts/demo.sql
"$admin" --home "$home" set Port 25432 >/dev/null
"$admin" --home "$home" set Default DEMO >/dev/null
# The client list is given without a login only while the login check is off.
"$admin" --home "$home" set LoginCheck 0 >/dev/null
"$admin" --home "$home" set PublicFolder "$home/Files/" >/dev/null
"$admin" --home "$home" set PrivateFolder "$home/Private/" >/dev/null
echo "demo-pw" | "$admin" --home "$home" password set
"$admin" --home "$home" conn add --id DEMO --provider SQLite --database "$home/demo.db" \
  --login-sql "SELECT * FROM users WHERE grp_id = :grp_id AND usr_id = :usr_id AND passwd = :passwd" \
  --ver-sql "SELECT ver FROM versions WHERE type = :type" >/dev/null
"$admin" --home "$home" conn add --id ERP --provider PostgreSQL --server db1.example.lan \
  --port 5432 --database erp --user velmora --password secret >/dev/null
"$admin" --home "$home" conn add --id HR --provider MySQL --server db2.example.lan --port 3306 \
  --database hr --user velmora --password secret --unicode 0 >/dev/null
"$admin" --home "$home" conn add --id LEGACY --provider ADO \
  --database "Driver=SQLite3;Database=$home/legacy.db" >/dev/null

display=:97
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
manager=
cleanup() {
  [ -n "$manager" ] && kill "$manager" 2>/dev/null || true
  VELMORA_SERVICE_CONTROL=pidfile "$admin" --home "$home" service stop >/dev/null 2>&1 || true
  [ -n "${wm:-}" ] && kill "$wm" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export DISPLAY=$display XDG_RUNTIME_DIR="$work/run" VELMORA_SERVICE_CONTROL=pidfile
for _ in $(seq 50); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done
openbox >/dev/null 2>&1 &
wm=$!
sleep 1

# The id of the visible window titled exactly $1 (waits up to 10 s).
window() {
  local id
  for _ in $(seq 100); do
    id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1) || true
    [ -n "$id" ] && { echo "$id"; return; }
    sleep 0.1
  done
  echo "window '$1' did not appear" >&2
  return 1
}
shot() {  # window id, file: the window with its frame
  sleep 0.5
  import -frame -window "$1" "$root/docs/$2"
  echo "docs/$2"
}
click() {  # window id, x, y inside the window
  xdotool mousemove --window "$1" "$2" "$3" click 1
}

gone() {  # waits up to 5 s until no visible window is titled $1
  for _ in $(seq 50); do
    xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1 || { sleep 0.3; return 0; }
    sleep 0.1
  done
}
close_working() {  # its close button, through its accelerator Alt+X
  xdotool windowactivate --sync "$1" >/dev/null 2>&1 || true
  xdotool key alt+x
  gone "작업 중..."
}

"$root/build/bin/velmora3-manager" --home "$home" &
manager=$!

login=$(window "Login")
xdotool windowactivate --sync "$login" >/dev/null 2>&1 || true
xdotool type --delay 30 "demo-pw"
shot "$login" manager-login.png
xdotool key Return

main=$(window "Velmora Middleware Manager")
xdotool windowactivate --sync "$main" >/dev/null 2>&1 || true
sleep 0.5
# The first row of the grid, so that its connection shows in the fields below.
click "$main" 300 112

# Start the service: the progress dialog, then the main window with the new state.
click "$main" 50 412
working=$(window "작업 중...")
sleep 1.5
shot "$working" manager-working.png
close_working "$working"
shot "$main" manager-main.png

# The service panel: the service, its clients (one connected client in a session of its own)
# and its log.
client="$root/build/bin/velmora3-client"
(echo demo | "$client" --port 25432 --conn DEMO --group G1 --user kim --password-stdin \
  query "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 30000000) SELECT count(*) FROM c" \
  >/dev/null 2>&1 &)
xdotool windowactivate --sync "$main" >/dev/null 2>&1 || true
xdotool key --window "$main" alt+i
panel=$(window "서비스 정보")
sleep 1.5
shot "$panel" manager-service.png
xdotool windowactivate --sync "$panel" >/dev/null 2>&1 || true
xdotool key ctrl+Tab
xdotool key alt+r
sleep 1.5
shot "$panel" manager-clients.png
xdotool key ctrl+Tab
sleep 1
shot "$panel" manager-log.png
xdotool key Escape
gone "서비스 정보"

# The change-password dialog with something typed into it.
click "$main" 975 18
chgpw=$(window "암호 변경")
xdotool type --delay 30 "demo-pw"
xdotool key Return
xdotool type --delay 30 "new-pw"
shot "$chgpw" manager-chgpw.png
xdotool key alt+x
gone "암호 변경"

# Stop the service again and close the manager (which saves both files).
click "$main" 140 412
working=$(window "작업 중...")
sleep 1.5
close_working "$working"
xdotool windowactivate --sync "$main" >/dev/null 2>&1 || true
xdotool key --window "$main" alt+x
wait "$manager" || true
manager=
