#!/usr/bin/env bash
# Installs what is missing, checks the layout of the sources, builds, and runs every test: the
# normal build (and its Debian packages, checked with lintian and a throwaway dpkg -i,
# scripts/package-smoke.sh), the AddressSanitizer/UndefinedBehaviorSanitizer build, and the
# ThreadSanitizer build of the concurrency tests (label "tsan"). It also builds the release preset
# (-O3 as packagers build, with the link-time ODR check of every library) and runs the unit tests
# and one end-to-end suite on it. The test database servers (PostgreSQL, MariaDB, Firebird) and
# the ODBC drivers are set up by scripts/db/start-all.sh; under this script the tests that need
# them fail rather than skip when a server is missing (VELMORA_DB_REQUIRED).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
status=0
echo "=== format"
find common service database client control admin manager tests bench \
  \( -name '*.cpp' -o -name '*.h' \) -print0 | xargs -0 clang-format --dry-run -Werror || status=1
scripts/db/start-all.sh || status=1  # the tests that need a missing server fail below
# The servers run only for this script unless VELMORA_KEEP_DB=1 keeps them for more runs.
if [ "${VELMORA_KEEP_DB:-0}" != 1 ]; then
  trap 'scripts/db/stop-all.sh >/dev/null 2>&1 || true' EXIT
fi
export VELMORA_DB_REQUIRED=1
for preset in default asan tsan release; do
  echo "=== build: $preset"
  scripts/build.sh "$preset"
done
echo "=== tests: default"
ctest --preset default -j2 --output-on-failure || status=1
echo "=== fault test (database servers of its own, killed in the middle of X batches)"
scripts/fault-test.sh || status=1
# The Debian packages from the default build: lintian, then dpkg -i, run and purge in a
# throwaway copy of this machine (scripts/package-check.sh is the full check in a fresh Debian
# root).
echo "=== packages"
scripts/package.sh || status=1
scripts/package-smoke.sh || status=1
echo "=== tests: asan"
# Leaks that the database client libraries keep until exit are not ours: every test program and
# every service it starts uses the same suppressions.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS="suppressions=$PWD/tests/service/lsan-third-party.supp:print_suppressions=0" \
  ctest --preset asan -j2 --output-on-failure || status=1
echo "=== tests: tsan"
TSAN_OPTIONS=halt_on_error=1 ctest --preset tsan -j2 -L tsan --output-on-failure || status=1
echo "=== tests: release (unit tests and the client end-to-end suite)"
ctest --preset release -j2 --output-on-failure -R '^(Codec|CodePage|IniFile|ConnList|MgrSettings|DataPacket|ParamValue|ParamScan|FieldType|ClientPacket|ClientParams|ClientFormat|ReplyFrame|RequestBody|GetField|SanitizeUtf8|ServiceSettings|ServiceE2E)\.' || status=1
exit $status
