// TVLADO: the backend for ProviderName "ADO" (ODBC through unixODBC, the whole connection string
// in Database). Not built yet: Connect fails with a clear message; nothing else reaches a database.
#pragma once

#include "database/vldatabase.h"

namespace velmora {

class TVLADO : public TVLDatabase {
 public:
  std::string GetSQLText() override { return FSQL; }
  void SetSQLText(const std::string& ASQL) override { FSQL = ASQL; }
  void SetDBParams(const TVLDBParam& AParam) override { FConnectionString = AParam.Database; }
  void Connect() override;

 private:
  std::string FSQL;
  std::string FConnectionString;
};

}  // namespace velmora
