#!/usr/bin/env bash
# The full package check (not part of the test command; it downloads a Debian system and the
# packages' dependencies): builds the packages (scripts/package.sh, with lintian), makes a
# minimal Debian 12 root with debootstrap, installs the three packages there with apt, so every
# dependency comes from the package archive as on a clean machine, and runs
# scripts/pkgtest/scenario.sh in it: the user and home, --version, man pages,
# systemd-analyze, an SQLite connection configured with velmora3-admin --home /var/lib/velmora3,
# velmora3 started as the user velmora, a query with velmora3-client, the SDK example built
# against the installed libvelmora3client-dev (CMake shared and static, pkg-config), remove and
# purge. Then it boots the root with systemd (systemd-nspawn, installed when missing) and runs
# scripts/pkgtest/boot-test.sh: the packaged unit, with all its hardening, started by
# velmora3-admin, serving a login, a query, an insert and an upload, and stopped.
#
#   scripts/package-check.sh [--no-build]
#
# Needs root and the package archive (debootstrap uses its default mirror unless
# VELMORA_DEBIAN_MIRROR names one). The root is made in $VELMORA_PKGCHECK_DIR
# (/var/tmp/velmora-pkgcheck) and removed at the end unless VELMORA_KEEP_ROOT=1.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
[ "$(id -u)" = 0 ] || { echo "package-check: needs root" >&2; exit 1; }
if [ "${1:-}" != --no-build ]; then
  scripts/package.sh
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)
shopt -s nullglob
debs=(build/packages/*_"$version"_*.deb)
((${#debs[@]} == 3)) || { echo "package-check: expected 3 packages of $version" >&2; exit 1; }
if ! command -v debootstrap >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
fi

work=${VELMORA_PKGCHECK_DIR:-/var/tmp/velmora-pkgcheck}
rm -rf "$work"
mkdir -p "$work"
cleanup() {
  if [ "${VELMORA_KEEP_ROOT:-0}" != 1 ]; then rm -rf "$work"; fi
}
trap cleanup EXIT

echo "=== debootstrap: Debian 12 (bookworm, minbase) in $work/root"
start=$(date +%s)
# shellcheck disable=SC2086  # the mirror is optional
debootstrap --variant=minbase bookworm "$work/root" ${VELMORA_DEBIAN_MIRROR:-} >"$work/debootstrap.log" 2>&1 || {
  tail -20 "$work/debootstrap.log" >&2
  exit 1
}
echo "($(($(date +%s) - start)) s)"

mkdir "$work/root/velmora-debs"
cp "${debs[@]}" "$work/root/velmora-debs/"
cp scripts/pkgtest/scenario.sh "$work/root/velmora-scenario.sh"
cp scripts/pkgtest/boot-test.sh "$work/root/velmora-boot-test.sh"
printf '%s\n' '[Unit]' 'Description=Velmora 3 package boot test' 'After=multi-user.target' \
  '[Service]' 'Type=oneshot' 'ExecStart=/bin/bash /velmora-boot-test.sh' \
  '[Install]' 'WantedBy=multi-user.target' >"$work/root/etc/systemd/system/velmora-boot-test.service"
cp /etc/resolv.conf "$work/root/etc/resolv.conf"
# A minbase root may come without host names: the scenario's programs connect to localhost.
grep -qs '^127.0.0.1[[:space:]].*localhost' "$work/root/etc/hosts" ||
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >>"$work/root/etc/hosts"

# A private mount and process namespace: the mounts and every process started in the root end
# with it. Installation uses the host's network; the scenario runs in a network of its own.
unshare --mount --pid --fork --propagation private bash -euo pipefail -c '
  root=$1 version=$2
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/tmp"
  mount -t tmpfs tmpfs "$root/run"
  echo "=== apt: the packages with their dependencies, and the tools of the scenario"
  start=$(date +%s)
  chroot "$root" bash -euo pipefail -c "
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends /velmora-debs/*.deb \
      g++ make cmake pkg-config sqlite3 man-db systemd iproute2 >/dev/null
  "
  echo "($(($(date +%s) - start)) s)"
  echo "=== scenario"
  unshare --net chroot "$root" bash -euo pipefail -c "
    ip link set lo up
    VELMORA_VERSION=$version VELMORA_INSTALL=installed bash /velmora-scenario.sh
  "
  echo "=== boot: prepare the unit test under systemd"
  chroot "$root" bash -euo pipefail -c "
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -qq --no-install-recommends dbus >/dev/null
    dpkg -i /velmora-debs/velmora3_*.deb >/dev/null
    systemctl enable velmora-boot-test.service 2>/dev/null
  "
' bash "$work/root" "$version"

# The packaged unit under a real systemd: boot the root in a container (own network) whose
# one-shot unit runs scripts/pkgtest/boot-test.sh and powers off.
echo "=== boot: VelmoraDBMiddleware3.service under systemd (systemd-nspawn)"
if ! command -v systemd-nspawn >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends systemd-container
fi
timeout 300 systemd-nspawn -q -D "$work/root" --register=no --keep-unit --private-network -b \
  >"$work/boot-console.log" 2>&1 || true
if ! [ -f "$work/root/velmora-boot.log" ]; then
  tail -30 "$work/boot-console.log" >&2
  echo "package-check: the container did not run the boot test" >&2
  exit 1
fi
cat "$work/root/velmora-boot.log"
grep -qx 'RESULT: 0 failures' "$work/root/velmora-boot.log"
echo "package-check: all checks passed"
