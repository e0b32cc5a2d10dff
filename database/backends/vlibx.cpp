/*
 * Sets up the Firebird client backend: traits with retaining commit and rollback, a database name
 * and connection parameter lines from the settings, and a connection built from them.
 */
#include "database/backends/vlibx.h"

#include "database/drivers/firebird/fbprovider.h"

namespace velmora {

TVLIBX::TVLIBX()
    : TVLProviderBackend({TVLParamFlavor::UniDAC, TVLPacketFlavor::IBX, /*Retaining=*/true,
                          TVLSQLDialect{TVLPlaceholderStyle::Question}}),
      FParamLines{"user_name=sysdba", "password=plovtrank"} {}

void TVLIBX::SetDBParams(const TVLDBParam& AParam) {
  // Server "db1" and Database "/data/x.fdb" give "db1:/data/x.fdb".
  FDatabaseName = AParam.Server + ":" + AParam.Database;
  FParamLines.clear();
  FParamLines.push_back("user_name=" + AParam.UserName);
  FParamLines.push_back("password=" + AParam.Password);
  FParamLines.push_back(AParam.UseUnicode ? "lc_ctype=UNICODE_FSS" : "lc_ctype=KSC_5601");
}

const std::vector<std::string>& TVLIBX::TransactionLines() {
  // The list is built once, on first call, and shared by every instance.
  static const std::vector<std::string> lines{"read_committed", "rec_version", "nowait"};
  return lines;
}

std::unique_ptr<TVLProvider> TVLIBX::NewConnection() {
  return NewIBXConnection(FDatabaseName, FParamLines);
}

}  // namespace velmora
