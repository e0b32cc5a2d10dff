// TVLIBX: the backend for ProviderName "IBX" (the Firebird client with an explicit, retaining
// transaction). Not built yet: Connect fails with a clear message; nothing else reaches a
// database.
#pragma once

#include "database/vldatabase.h"

namespace velmora {

class TVLIBX : public TVLDatabase {
 public:
  std::string GetSQLText() override { return FSQL; }
  void SetSQLText(const std::string& ASQL) override { FSQL = ASQL; }
  void SetDBParams(const TVLDBParam& AParam) override {
    FDatabaseName = AParam.Server + ":" + AParam.Database;
  }
  void Connect() override;

 private:
  std::string FSQL;
  std::string FDatabaseName;
};

}  // namespace velmora
