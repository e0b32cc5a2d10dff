// TVLADO: the backend for ProviderName "ADO", on ODBC through unixODBC. Database is the whole
// ODBC connection string ("Driver=SQLite3;Database=/srv/a.db"); Server, Port, UserName, Password
// and UseUnicode are not used. Parameters are decoded by the ADO converter (the null marker first,
// currency and single as doubles, "Field Type Error!(n)" for other codes); statements are executed
// directly, without a prepare step; commit and rollback end the transaction. The packet is written
// in the ADO flavour (kinds 30, 31, 40 as text).
#pragma once

#include "database/backends/providerbackend.h"

namespace velmora {

class TVLADO : public TVLProviderBackend {
 public:
  TVLADO();
  void SetDBParams(const TVLDBParam& AParam) override { FConnectionString = AParam.Database; }
  const std::string& ConnectionString() const noexcept { return FConnectionString; }

 protected:
  std::unique_ptr<TVLProvider> NewConnection() override;

 private:
  std::string FConnectionString;
};

}  // namespace velmora
