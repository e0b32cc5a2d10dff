/*
 * Connect always throws TVLError, so this backend never opens a database connection.
 */
#include "database/ibx/vlibx.h"

#include "common/error.h"

namespace velmora {

void TVLIBX::Connect() {
  throw TVLError("The IBX backend (Firebird) is not available yet in this build");
}

}  // namespace velmora
