// The "PostgreSQL" provider of TVLUniDAC, on libpq.
//
// Server is the host (name or address), Port the TCP port, Database the database name; the
// connection uses UTF-8 and ISO dates. Column kinds by server type: see docs/database.md.
#pragma once

#include <memory>

#include "database/provider/provider.h"

namespace velmora {

std::unique_ptr<TVLProvider> NewPostgreSQLProvider();

}  // namespace velmora
