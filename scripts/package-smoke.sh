#!/usr/bin/env bash
# The light package check that the test command runs: installs the packages of
# build/packages/ with dpkg -i into a throwaway copy of this machine and runs
# scripts/pkgtest/scenario.sh there (install, configure, start as velmora, query, SDK example,
# remove, purge). The copy is an overlay of / whose changes live in a tmpfs of a private mount
# namespace, with its own network namespace: nothing reaches the real system, and it is gone
# when the check ends. Needs root; every dependency of the packages is installed here already
# (the build needs them). scripts/package-check.sh does the same in a fresh Debian 12 root.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
src=$PWD
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
shopt -s nullglob
debs=("$build"/packages/*_"$version"_*.deb)
((${#debs[@]} == 3)) || { echo "package-smoke: expected 3 packages of $version in $build/packages" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "package-smoke: needs root" >&2; exit 1; }

base=$(mktemp -d /tmp/velmora-pkg-smoke.XXXXXX)
trap 'rmdir "$base" 2>/dev/null || true' EXIT
unshare --mount --net --pid --fork --propagation private bash -euo pipefail -c '
  base=$1 src=$2 version=$3; shift 3
  mount -t tmpfs tmpfs "$base"
  mkdir "$base/upper" "$base/work" "$base/root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$base/upper,workdir=$base/work" "$base/root"
  root=$base/root
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/tmp"
  mount -t tmpfs tmpfs "$root/run"
  ip link set lo up
  mkdir "$root/velmora-debs"
  cp "$@" "$root/velmora-debs/"
  chroot "$root" env VELMORA_VERSION="$version" VELMORA_INSTALL=dpkg \
    bash "$src/scripts/pkgtest/scenario.sh"
' bash "$base" "$src" "$version" "${debs[@]}"
