// The "SQLite" provider of TVLUniDAC, on libsqlite3.
//
// Database is the path of an existing database file, or an SQLite URI ("file:/srv/a.db?mode=rw";
// a URI without a mode creates a missing file). Server, Port, UserName and Password are not used.
// Column kinds come from the declared column types; see docs/database.md.
#pragma once

#include <memory>

#include "database/provider/provider.h"

namespace velmora {

std::unique_ptr<TVLProvider> NewSQLiteProvider();

}  // namespace velmora
