/*
 * Carries out the statement, fetch and transaction operations that the provider backends share on
 * one owned TVLProvider connection. SetSQLText scans the text into parameter names and native SQL,
 * and Prepare prepares it when it first runs. A fetch runs either in one call (FetchPacket) or in
 * steps: StartFetch, then ContinueFetch while a socket is waited on, then FinishFetchPacket, which
 * also reports any failure held in FAsyncError. CancelStatement may come from other threads and
 * acts only while FBusy marks a statement running; its reason prefixes the failure message.
 */
#include "database/backends/providerbackend.h"

#include <algorithm>
#include <limits>

#include "common/error.h"

namespace velmora {

namespace {

// Provider row counts are 64-bit and are clamped rather than wrapped: 3,000,000,000 becomes
// 2,147,483,647.
std::int32_t ClampRows(std::int64_t n) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      n, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// AStart false: the statement was marked running by StartFetch already; it ends with this.
class TVLProviderBackend::TBusy {
 public:
  // The reason is cleared and FBusy set under FCancelLock. A cancel from another thread therefore
  // either finds nothing running or leaves a reason that this statement will report.
  explicit TBusy(TVLProviderBackend& ABackend, bool AStart = true) : FBackend(ABackend) {
    if (!AStart) return;
    std::lock_guard lock(FBackend.FCancelLock);
    FBackend.FCancelReason.clear();
    FBackend.FBusy.store(true, std::memory_order_release);
  }
  // FBusy is cleared on every exit, including a throw, so a later cancel finds nothing to cancel.
  ~TBusy() { FBackend.FBusy.store(false, std::memory_order_release); }
  TBusy(const TBusy&) = delete;
  TBusy& operator=(const TBusy&) = delete;

 private:
  TVLProviderBackend& FBackend;
};

TVLProviderBackend::~TVLProviderBackend() {
  // Rollback follows the retaining trait; any error is swallowed, because a destructor must not
  // throw.
  try {
    Rollback();
  } catch (...) {
    // the connection is closed next, which discards the transaction anyway
  }
  FQuery.reset();
  SetProvider(nullptr);
}

// The swap under the lock keeps CancelStatement from using a connection while it is replaced. The
// old one, now in AProvider, is disconnected after unlocking, so a slow disconnect never holds up
// a cancel.
void TVLProviderBackend::SetProvider(std::unique_ptr<TVLProvider> AProvider) noexcept {
  {
    std::lock_guard lock(FCancelLock);
    std::swap(FProvider, AProvider);
  }
  if (AProvider) AProvider->Disconnect();
}

bool TVLProviderBackend::CancelStatement(const std::string& AReason) noexcept {
  std::lock_guard lock(FCancelLock);
  // The lock keeps FProvider alive while Cancel is called on it.
  if (!FBusy.load(std::memory_order_acquire) || !FProvider) return false;
  try {
    FCancelReason = AReason.empty() ? std::string("Statement cancelled") : AReason;
  } catch (...) {
    // without the reason the statement still fails with the database's message
  }
  FProvider->Cancel();
  return true;
}

std::string TVLProviderBackend::FailureText(const std::exception& AError) {
  std::lock_guard lock(FCancelLock);
  // With a reason such as "Timeout", the message becomes "Timeout: " followed by the database's
  // message.
  if (FCancelReason.empty()) return AError.what();
  return FCancelReason + ": " + AError.what();
}

bool TVLProviderBackend::GetConnected() {
  return FProvider && FProvider->Connected();
}

bool TVLProviderBackend::GetInTransaction() {
  return GetConnected() && FProvider->InTransaction();
}

void TVLProviderBackend::SetSQLText(std::string ASQL) {
  // The prepared statement is dropped even when the same text comes back, so the next run prepares
  // it again. An empty text is always scanned anew.
  FQuery.reset();
  if (!ASQL.empty() && ASQL == (FSQLIsNative ? FScanned.NativeSQL : FSQL)) {
    // The text of the statement before (a client repeating its query): the scan would come out
    // the same; only the parameters start afresh.
    FParams.assign(FScanned.Names.size(), TVLParamValue{});
    return;
  }
  FScanned = TVLScannedSQL{};  // the old texts go before the new one is scanned
  FSQL = std::move(ASQL);
  FScanned = ScanSQL(FSQL, FTraits.Dialect);
  // A large statement is mostly one without parameters: it is then held once, not twice.
  FSQLIsNative = FScanned.Names.empty() && FScanned.NativeSQL == FSQL;
  // Swapping with an empty string releases FSQL's buffer, which clear() might keep.
  if (FSQLIsNative) std::string().swap(FSQL);
  FParams.assign(FScanned.Names.size(), TVLParamValue{});
}

void TVLProviderBackend::Connect() {
  // The old statement and connection go first, so a failing CheckSettings or Connect leaves the
  // backend disconnected rather than on the previous connection.
  FQuery.reset();
  SetProvider(nullptr);
  CheckSettings();
  auto provider = NewConnection();
  provider->Connect(ConnectionSettings());
  // The connection is stored only after its Connect succeeded; a throwing Connect destroys it
  // unstored.
  SetProvider(std::move(provider));
}

void TVLProviderBackend::SetTraits(const TVLBackendTraits& ATraits) {
  FTraits = ATraits;
  // The text is read before the state is cleared, because GetSQLText reads FSQL or FScanned
  // depending on FSQLIsNative.
  if (std::string text = GetSQLText(); !text.empty()) {
    // Forgotten first, so that the same text is scanned again in the new dialect.
    FQuery.reset();
    FScanned = TVLScannedSQL{};
    FSQL.clear();
    FSQLIsNative = false;
    SetSQLText(std::move(text));
  }
}

void TVLProviderBackend::Disconnect() {
  FQuery.reset();
  SetProvider(nullptr);
}

TVLProvider& TVLProviderBackend::Provider() {
  if (!GetConnected()) throw TVLError("Not connected to a database");
  return *FProvider;
}

void TVLProviderBackend::SetParams(std::int32_t AIndex, std::uint8_t ADataType,
                                   std::span<const std::uint8_t> AValue, std::int32_t ASize) {
  // Valid indexes run from 0 to the parameter count minus one; index 2 on a two-parameter
  // statement raises this error.
  if (AIndex < 0 || static_cast<std::size_t>(AIndex) >= FParams.size())
    throw TVLError("List index out of bounds (" + std::to_string(AIndex) + "): the statement has " +
                   std::to_string(FParams.size()) + " parameter(s)");
  auto& slot = FParams[static_cast<std::size_t>(AIndex)];
  // The slot is reset before decoding, so if DecodeParamValue throws, no old value stays bound.
  slot = TVLParamValue{};
  slot.DataType = ADataType;
  slot.Size = ASize;
  slot = DecodeParamValue(FTraits.ParamFlavor, FScanned.Names[static_cast<std::size_t>(AIndex)],
                          AIndex, ADataType, AValue, ASize);
}

void TVLProviderBackend::Prepare() {
  // Bind runs every time with the current values, so new parameters reach a statement prepared
  // earlier.
  if (!FQuery) FQuery = Provider().Prepare(FScanned);
  FQuery->Bind(FParams);
}

std::int32_t TVLProviderBackend::ExecSQL() {
  TBusy busy(*this);
  try {
    Prepare();
    // The query is dropped only on success; after a failure it stays prepared.
    const std::int64_t n = FQuery->Execute();
    FQuery.reset();
    return ClampRows(n);
  } catch (const std::exception& e) {
    std::string text = FailureText(e);
    // Without a cancel reason the original exception is rethrown unchanged; with one it becomes a
    // TVLError that keeps the error number.
    if (text == e.what()) throw;
    throw TVLError(text, ErrorNoOf(e));
  }
}

std::int32_t TVLProviderBackend::FetchPacket(TVLPacket& APacket, std::string& AError,
                                             std::int32_t& ACxt) {
  TBusy busy(*this);
  return WritePacket(false, APacket, AError, ACxt);
}

std::int32_t TVLProviderBackend::WritePacket(bool AStarted, TVLPacket& APacket, std::string& AError,
                                             std::int32_t& ACxt) {
  // Outputs are reset first, so on return they hold only this call's result or failure.
  APacket.Clear();
  AError.clear();
  ACxt = 0;
  try {
    if (!AStarted) {
      Prepare();
      FQuery->Open();
    } else if (FAsyncError) {
      std::exception_ptr error = std::move(FAsyncError);
      FAsyncError = nullptr;
      std::rethrow_exception(error);
    } else {
      if (!FQuery) throw TVLError("No statement was started");
      FQuery->FinishOpen();
    }
    const std::int32_t rows =
        WriteQueryPacket(*FQuery, FTraits.PacketFlavor, APacket, kPipelineRows, FPacketBudget);
    FQuery.reset();
    return rows;
  } catch (const std::exception& e) {
    // GaveUp is read before the query is closed and dropped.
    const bool gaveUp = AStarted && FQuery && FQuery->GaveUp();
    if (FQuery) FQuery->Close();
    FQuery.reset();
    APacket.Clear();
    // Not a failure: the statement is run again with Open by a thread that may block.
    if (gaveUp) return kFetchOnThread;
    AError = FailureText(e);
    ACxt = ErrorNoOf(e);
    // A return of -1, with AError and ACxt set, signals the failure; no exception leaves the call.
    return -1;
  }
}

bool TVLProviderBackend::CanFetchAsync() {
  return GetConnected() && FProvider->CanOpenAsync();
}

TVLFetchStart TVLProviderBackend::StartFetch(TVLFetchWait& AWait) {
  // A statement neither prepared nor prepared at once by the provider returns NotAsync, so the
  // caller fetches in one call.
  if (!CanFetchAsync() || (!FQuery && !FProvider->PreparesAtOnce(FScanned)))
    return TVLFetchStart::NotAsync;
  {
    // Running from here to the end of FinishFetch, for CancelStatement.
    std::lock_guard lock(FCancelLock);
    FCancelReason.clear();
    FBusy.store(true, std::memory_order_release);
  }
  FAsyncError = nullptr;
  try {
    Prepare();
    TVLWaitFor wait;
    if (!FQuery->StartOpen(wait)) {
      // No TBusy covers this path, so FBusy is cleared by hand. On Ready or Waiting it stays set
      // until FinishFetchPacket's TBusy ends.
      FBusy.store(false, std::memory_order_release);
      return TVLFetchStart::NotAsync;
    }
    // Nothing to wait for: FinishFetch runs the statement (or reports its failure).
    if (wait.Socket < 0) return TVLFetchStart::Ready;
    AWait.Socket = wait.Socket;
    AWait.Write = wait.Write;
    return TVLFetchStart::Waiting;
  } catch (...) {
    // The failure is kept, not thrown; Ready sends the caller on to FinishFetchPacket, which
    // reports it.
    FAsyncError = std::current_exception();
    return TVLFetchStart::Ready;
  }
}

bool TVLProviderBackend::ContinueFetch(TVLFetchWait& AWait) {
  // With a held failure or no query there is nothing to continue; true moves the caller on to
  // FinishFetchPacket.
  if (FAsyncError || !FQuery) return true;
  try {
    TVLWaitFor wait;
    if (FQuery->ContinueOpen(wait)) return true;
    AWait.Socket = wait.Socket;
    AWait.Write = wait.Write;
    return false;
  } catch (...) {
    FAsyncError = std::current_exception();
    return true;
  }
}

bool TVLProviderBackend::FinishFetchIsLong() {
  // Returns false when a failure is waiting or no query exists, since FinishFetchPacket then only
  // reports.
  return !FAsyncError && FQuery && FQuery->FinishOpenIsLong();
}

std::int32_t TVLProviderBackend::FinishFetchPacket(TVLPacket& APacket, std::string& AError,
                                                   std::int32_t& ACxt) {
  TBusy busy(*this, false);
  return WritePacket(true, APacket, AError, ACxt);
}

std::string TVLProviderBackend::GetStrVal(std::string& AError, std::int32_t& ACxt) {
  AError.clear();
  ACxt = 0;
  std::string result;
  // TBusy covers the prepare, the open and the read, so each of them can be cancelled.
  TBusy busy(*this);
  try {
    Prepare();
    FQuery->Open();
    result = ReadFirstValue(*FQuery);
    FQuery.reset();
  } catch (const std::exception& e) {
    if (FQuery) FQuery->Close();
    FQuery.reset();
    AError = FailureText(e);
    ACxt = ErrorNoOf(e);
  }
  return result;
}

void TVLProviderBackend::BeginTransaction() {
  // The call does nothing when disconnected or already in a transaction.
  if (GetConnected() && !FProvider->InTransaction()) FProvider->StartTransaction();
}

void TVLProviderBackend::Commit() {
  // With Retaining, the transaction stays active after the commit.
  if (GetInTransaction()) FProvider->Commit(FTraits.Retaining);
}

void TVLProviderBackend::Rollback() {
  if (GetInTransaction()) FProvider->Rollback(FTraits.Retaining);
}

void TVLProviderBackend::EndTransaction(bool ACommit) {
  if (!GetInTransaction()) return;
  // Unlike Commit and Rollback, this ends the transaction regardless of the retaining trait.
  if (ACommit)
    FProvider->Commit(false);
  else
    FProvider->Rollback(false);
}

bool TVLProviderBackend::Usable() noexcept {
  try {
    // Any exception from the provider counts as not usable, which keeps the noexcept promise.
    return FProvider && FProvider->Usable();
  } catch (...) {
    return false;
  }
}

bool TVLProviderBackend::Ping() noexcept {
  try {
    // Ping is tried only on a connected provider; any exception counts as a failed ping.
    return FProvider && FProvider->Connected() && FProvider->Ping();
  } catch (...) {
    return false;
  }
}

}  // namespace velmora
