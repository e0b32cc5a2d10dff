#include "database/backends/vlado.h"

#include "database/drivers/odbc/odbcprovider.h"

namespace velmora {

// ODBC placeholders are "?" per occurrence; the scanner keeps the generic literal rules.
TVLADO::TVLADO()
    : TVLProviderBackend({TVLParamFlavor::ADO, TVLPacketFlavor::ADO, /*Retaining=*/false,
                          TVLSQLDialect{TVLPlaceholderStyle::Question}}) {}

std::unique_ptr<TVLProvider> TVLADO::NewConnection() {
  return NewADOConnection(FConnectionString);
}

}  // namespace velmora
