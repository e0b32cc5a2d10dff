// Firebird (InterBase family) connections on the Firebird client library (fbclient): the
// "InterBase" provider of TVLUniDAC and the connection under TVLIBX.
//
// Every statement runs in a transaction with read_committed, rec_version, nowait. Text is UTF-8
// towards the caller; a connection with an 8-bit character set (KSC_5601) converts statement
// text, parameters, values, column names and error messages both ways (as CP949). Errors carry
// the client's message lines and the Firebird error code (335544xxx). Column kinds:
// docs/database.md.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "database/provider/provider.h"

namespace velmora {

// "InterBase": database name Server[/Port]:Database; character set UTF8 with UseUnicode, else the
// option Charset (KSC_5601). Statements outside StartTransaction run in a transaction of their
// own that is committed when they end (rolled back when they fail). Trailing blanks of fixed-width
// CHAR values are trimmed.
std::unique_ptr<TVLProvider> NewInterBaseProvider();

// The IBX connection: ADatabaseName as given, the connection parameter lines "user_name=...",
// "password=...", "lc_ctype=..." (also "sql_role_name=..."). Any statement starts the one
// transaction when it is not active, and it stays active (commit and rollback retaining are the
// caller's choice). Fixed-width CHAR values keep their blanks. The settings passed to Connect are
// not used.
std::unique_ptr<TVLProvider> NewIBXConnection(const std::string& ADatabaseName,
                                              const std::vector<std::string>& AParamLines);

}  // namespace velmora
