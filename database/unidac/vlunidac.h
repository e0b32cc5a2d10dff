// TVLUniDAC: the backend for every ProviderName other than "ADO" and "IBX". It passes the
// provider name on to our universal data-access layer, which picks the provider from its table
// at Connect (an unknown name fails there, naming the provider).
#pragma once

#include <memory>
#include <vector>

#include "database/paramscan.h"
#include "database/paramvalue.h"
#include "database/unidac/provider.h"
#include "database/vldatabase.h"

namespace velmora {

// The settings SetDBParams builds: server text, port, database and option strings by provider
// name ("Oracle": "Oracle.Direct=True" [+ "Oracle.UseUnicode=True"], server "H:port:D", no port
// and database; "SQL Server": server "H,port", database, no options; any other name: server,
// port, database, "<name>.UseUnicode=True" with UseUnicode, else "InterBase.Charset=KSC_5601" for
// "InterBase" only). Comparisons are exact and case-sensitive.
TVLConnSettings BuildConnSettings(const TVLDBParam& AParam);

class TVLUniDAC : public TVLDatabase {
 public:
  TVLUniDAC() = default;
  ~TVLUniDAC() override;  // rolls back (retaining for "InterBase"), then disconnects

  bool GetConnected() override;
  bool GetInTransaction() override;
  std::string GetSQLText() override { return FSQL; }
  void SetSQLText(const std::string& ASQL) override;
  // Runs once per object: a second call adds its option strings to the first's.
  void SetDBParams(const TVLDBParam& AParam) override;
  void Connect() override;
  void Disconnect() override;
  void SetParams(std::int32_t AIndex, std::uint8_t ADataType, std::span<const std::uint8_t> AValue,
                 std::int32_t ASize) override;
  std::int32_t ExecSQL() override;
  std::int32_t Fetch(TBytes& APacket, std::string& AError, std::int32_t& ACxt) override;
  std::string GetStrVal(std::string& AError, std::int32_t& ACxt) override;
  void BeginTransaction() override;
  void Commit() override;
  void Rollback() override;

  const TVLConnSettings& Settings() const noexcept { return FSettings; }
  // The parameter names of the current statement, in parameter order.
  const std::vector<std::string>& ParamNames() const noexcept { return FScanned.Names; }
  // The current value of parameter AIndex (for tests and diagnostics).
  const TVLParamValue& ParamValue(std::size_t AIndex) const { return FParams.at(AIndex); }

 private:
  TVLProvider& Provider();
  void Prepare();
  bool Retaining() const { return FSettings.ProviderName == "InterBase"; }

  TVLConnSettings FSettings;
  std::unique_ptr<TVLProvider> FProvider;
  std::string FSQL;
  TVLScannedSQL FScanned;
  std::vector<TVLParamValue> FParams;
  std::unique_ptr<TVLProviderQuery> FQuery;  // the prepared statement, if any
};

}  // namespace velmora
