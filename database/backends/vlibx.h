// TVLIBX: the backend for ProviderName "IBX", on the Firebird client. The database name is
// Server + ":" + Database (Port is not used); SetDBParams replaces the default connection
// parameter lines ("user_name=sysdba", "password=plovtrank") by exactly three: "user_name=" +
// UserName, "password=" + Password, "lc_ctype=UNICODE_FSS" with UseUnicode else
// "lc_ctype=KSC_5601". One transaction (read_committed, rec_version, nowait) serves every
// statement: a statement starts it when it is not active, Commit and Rollback are retaining, so
// once started it stays active (InTransaction stays true) until the object is destroyed, which
// rolls it back. The packet is written in the IBX flavour (kinds 30, 31, 40 as text).
#pragma once

#include <string>
#include <vector>

#include "database/backends/providerbackend.h"

namespace velmora {

class TVLIBX : public TVLProviderBackend {
 public:
  TVLIBX();
  void SetDBParams(const TVLDBParam& AParam) override;

  const std::string& DatabaseName() const noexcept { return FDatabaseName; }
  const std::vector<std::string>& ParamLines() const noexcept { return FParamLines; }
  // The transaction parameter lines, in order.
  static const std::vector<std::string>& TransactionLines();

 protected:
  std::unique_ptr<TVLProvider> NewConnection() override;

 private:
  std::string FDatabaseName;
  std::vector<std::string> FParamLines;
};

}  // namespace velmora
