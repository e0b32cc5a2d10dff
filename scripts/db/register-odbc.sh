#!/usr/bin/env bash
# Makes sure the ODBC drivers the tests use are registered with unixODBC under the names that
# "Driver=..." connection strings give: "SQLite3", "PostgreSQL Unicode", "MariaDB Unicode",
# "FreeTDS". The Debian packages register them on installation; this repairs a missing entry.
set -euo pipefail
multiarch=$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)
register() {  # name, driver library
  local name=$1 lib=$2 path
  if odbcinst -q -d -n "$name" >/dev/null 2>&1; then return 0; fi
  for path in "/usr/lib/$multiarch/odbc/$lib" "/usr/lib/$multiarch/$lib"; do
    if [ -f "$path" ]; then
      printf '[%s]\nDescription=%s\nDriver=%s\n' "$name" "$name" "$path" | odbcinst -i -d -r >/dev/null
      return 0
    fi
  done
  echo "ODBC driver $name ($lib) is not installed" >&2
  return 1
}
status=0
register "SQLite3" libsqlite3odbc.so || status=1
register "PostgreSQL Unicode" psqlodbcw.so || status=1
register "MariaDB Unicode" libmaodbc.so || status=1
register "FreeTDS" libtdsodbc.so || status=1
exit $status
