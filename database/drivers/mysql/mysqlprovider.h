// The "MySQL" provider of TVLUniDAC, on MariaDB Connector/C (MySQL and MariaDB servers).
//
// Server is the host, Port the TCP port (the connection always uses TCP), Database the default
// schema; text is exchanged as utf8mb4. Statements run as server-side prepared statements with
// "?" per placeholder occurrence; results stream row by row. Column kinds: docs/database.md.
#pragma once

#include <memory>

#include "database/provider/provider.h"

namespace velmora {

std::unique_ptr<TVLProvider> NewMySQLProvider();

}  // namespace velmora
