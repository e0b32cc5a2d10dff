// TVLProviderBackend: the TVLDatabase operations on one TVLProvider connection, shared by every
// backend (TVLUniDAC over the provider table, TVLADO on ODBC, TVLIBX on the Firebird client).
// Each backend fixes how parameter values are decoded, which packet flavour it writes, whether
// commit and rollback are retaining, and its placeholder dialect. A statement is prepared when it
// first runs and stays prepared until the next SetSQLText (also after a failed ExecSQL).
//
// Thread: the session's only, like every TVLDatabase. Errors: as TVLDatabase.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "database/datapacket.h"
#include "database/paramscan.h"
#include "database/paramvalue.h"
#include "database/provider/provider.h"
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
  std::string GetSQLText() override { return FSQLIsNative ? FScanned.NativeSQL : FSQL; }
  void SetSQLText(std::string ASQL) override;
  std::vector<std::string> GetParamNames() override { return FScanned.Names; }
  void Connect() override;
  void Disconnect() override;
  void SetParams(std::int32_t AIndex, std::uint8_t ADataType, std::span<const std::uint8_t> AValue,
                 std::int32_t ASize) override;
  std::int32_t ExecSQL() override;
  bool CanFetchAsync() override;
  TVLFetchStart StartFetch(TVLFetchWait& AWait) override;
  bool ContinueFetch(TVLFetchWait& AWait) override;
  bool FinishFetchIsLong() override;
  std::int32_t FetchPacket(TVLPacket& APacket, std::string& AError, std::int32_t& ACxt) override;
  std::int32_t FinishFetchPacket(TVLPacket& APacket, std::string& AError,
                                 std::int32_t& ACxt) override;
  std::string GetStrVal(std::string& AError, std::int32_t& ACxt) override;
  void BeginTransaction() override;
  void Commit() override;
  void Rollback() override;
  void EndTransaction(bool ACommit) override;
  bool Ping() noexcept override;
  bool Usable() noexcept override;
  bool CancelStatement(const std::string& AReason) noexcept override;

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
  // Replaces the connection; the old one is closed outside FCancelLock.
  void SetProvider(std::unique_ptr<TVLProvider> AProvider) noexcept;
  // Marks a statement running on the owner thread, for CancelStatement.
  class TBusy;
  // The message of a statement's failure: prefixed with the reason when it was cancelled.
  std::string FailureText(const std::exception& AError);
  // The query's result into the packet, for Fetch (AStarted false: prepares and opens the query
  // first) and FinishFetch (completes the open StartFetch began): the one way a packet is made.
  std::int32_t WritePacket(bool AStarted, TVLPacket& APacket, std::string& AError,
                           std::int32_t& ACxt);

  TVLBackendTraits FTraits;
  std::unique_ptr<TVLProvider> FProvider;
  std::string FSQL;           // the text as set; empty when FSQLIsNative
  bool FSQLIsNative = false;  // the scanner changed nothing: the text is kept once, in FScanned
  TVLScannedSQL FScanned;
  std::vector<TVLParamValue> FParams;
  std::unique_ptr<TVLProviderQuery> FQuery;  // the prepared statement, if any
  // CancelStatement runs on other threads: FCancelLock guards the FProvider pointer (the owner
  // replaces it only under the lock) and FCancelReason; FBusy is true while a statement runs.
  std::mutex FCancelLock;
  std::atomic<bool> FBusy{false};
  std::string FCancelReason;  // set by a cancel of the running statement, cleared at its start
  // The failure of a fetch in steps, kept for FinishFetch to report.
  std::exception_ptr FAsyncError;
};

}  // namespace velmora
