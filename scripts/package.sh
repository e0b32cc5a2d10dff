#!/usr/bin/env bash
# Builds the Debian packages velmora3, velmora3-manager and libvelmora3client-dev from the
# default preset (build/packages/*_<version>_<arch>.deb) and checks them with lintian: a lintian
# error fails the script, warnings are listed. Needs the packages of scripts/packages.txt
# (pandoc for the man pages, lintian).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh default
rm -rf build/packages
(cd build && cpack --config CPackConfig.cmake) > build/cpack.log 2>&1 || {
  cat build/cpack.log >&2
  exit 1
}
ls -1 build/packages/*.deb
# --fail-on error: warnings are listed, not fatal. The note that lintian runs as root is dropped.
status=0
lintian --fail-on error --tag-display-limit 0 build/packages/*.deb > build/lintian.log 2>&1 ||
  status=$?
grep -v 'running with root privileges is not recommended' build/lintian.log || true
if [ $status != 0 ]; then
  echo "lintian: errors (exit status $status)" >&2
  exit 1
fi
echo "lintian: no errors"
