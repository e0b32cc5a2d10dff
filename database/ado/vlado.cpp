/*
 * Connect throws a TVLError on every call, so no connection is made.
 */
#include "database/ado/vlado.h"

#include "common/error.h"

namespace velmora {

void TVLADO::Connect() {
  throw TVLError("The ADO backend (ODBC) is not available yet in this build");
}

}  // namespace velmora
