// TVLProviderBackend: the TVLDatabase operations on one TVLProvider connection, shared by every
// backend (TVLUniDAC over the provider table, TVLADO on ODBC, TVLIBX on the Firebird client).
// Each backend fixes how parameter values are decoded, which packet flavour it writes, whether
// commit and rollback are retaining, and its placeholder dialect. A statement is prepared when it
// first runs and stays prepared until the next SetSQLText (also after a failed ExecSQL).
//
// Thread: the session's only, like every TVLDatabase. Errors: as TVLDatabase.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "database/datapacket.h"
#include "database/paramscan.h"
#include "database/paramvalue.h"
#include "database/unidac/provider.h"
#include "database/vldatabase.h"

namespace velmora {

struct TVLBackendTraits {
  TVLParamFlavor ParamFlavor;
  TVLPacketFlavor PacketFlavor;
  bool Retaining;  // Commit and Rollback keep the transaction active
  TVLSQLDialect Dialect;
};

class TVLProviderBackend : public TVLDatabase {
 public:
  explicit TVLProviderBackend(const TVLBackendTraits& ATraits) : FTraits(ATraits) {}
  // Rolls back an active transaction (retaining when the backend retains), then disconnects.
  ~TVLProviderBackend() override;

  bool GetConnected() override;
  bool GetInTransaction() override;
  std::string GetSQLText() override { return FSQL; }
  void SetSQLText(const std::string& ASQL) override;
  std::vector<std::string> GetParamNames() override { return FScanned.Names; }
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

  const std::vector<std::string>& ParamNames() const noexcept { return FScanned.Names; }
  const TVLParamValue& ParamValue(std::size_t AIndex) const { return FParams.at(AIndex); }

 protected:
  // A new, unconnected connection for the current settings.
  virtual std::unique_ptr<TVLProvider> NewConnection() = 0;
  // What the backend validates before connecting (raises TVLError).
  virtual void CheckSettings() {}
  // The settings handed to the new connection's Connect.
  virtual TVLConnSettings ConnectionSettings() const { return {}; }
  // Replaces the traits (a backend whose dialect follows its settings); the current statement is
  // scanned again.
  void SetTraits(const TVLBackendTraits& ATraits);

 private:
  TVLProvider& Provider();
  // Prepares the current statement unless it is prepared, then binds the parameter values.
  void Prepare();

  TVLBackendTraits FTraits;
  std::unique_ptr<TVLProvider> FProvider;
  std::string FSQL;
  TVLScannedSQL FScanned;
  std::vector<TVLParamValue> FParams;
  std::unique_ptr<TVLProviderQuery> FQuery;  // the prepared statement, if any
};

}  // namespace velmora
