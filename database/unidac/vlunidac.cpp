/*
 * Runs the TVLDatabase operations through a provider connection picked by name from the provider
 * table. SetDBParams turns the parameter record into connection settings and rescans any held
 * statement with the new provider's dialect. Connect creates a provider from its table entry and
 * connects it with those settings. SetSQLText scans the text into parameter names and SetParams
 * fills their values by index. ExecSQL, Fetch and GetStrVal prepare the statement once, bind the
 * values on every run and drop the prepared query afterwards (ExecSQL only when it succeeds); the
 * query is released before any disconnect.
 */
#include "database/unidac/vlunidac.h"

#include <algorithm>
#include <limits>

#include "common/error.h"

namespace velmora {

namespace {

// Saturates instead of wrapping: 5,000,000,000 becomes 2,147,483,647, and a count below the 32-bit
// range becomes its minimum.
std::int32_t ClampRows(std::int64_t n) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      n, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// An unknown name scans with a default-constructed dialect, so SetSQLText still works; Connect is
// where the name is rejected.
TVLSQLDialect DialectOf(const std::string& AProvider) {
  const TVLProviderEntry* e = FindProvider(AProvider);
  return e ? e->Dialect : TVLSQLDialect{};
}

}  // namespace

TVLConnSettings BuildConnSettings(const TVLDBParam& AParam) {
  TVLConnSettings s;
  s.ProviderName = AParam.ProviderName;
  const std::string& p = AParam.ProviderName;
  // Host, port and database are packed into the server text: "db1", 1521 and "XE" give
  // "db1:1521:XE", and HasPort and HasDatabase stay false.
  if (p == "Oracle") {
    s.Options.push_back("Oracle.Direct=True");
    if (AParam.UseUnicode) s.Options.push_back("Oracle.UseUnicode=True");
    s.Server = AParam.Server + ":" + std::to_string(AParam.Port) + ":" + AParam.Database;
  } else if (p == "SQL Server") {
    // Host and port are joined by a comma, e.g. "db1,1433"; the database is set, but HasPort stays
    // false.
    s.Server = AParam.Server + "," + std::to_string(AParam.Port);
    s.HasDatabase = true;
    s.Database = AParam.Database;
  } else {
    // UseUnicode takes precedence: InterBase gets the charset option only when UseUnicode is off.
    if (AParam.UseUnicode)
      s.Options.push_back(p + ".UseUnicode=True");
    else if (p == "InterBase")
      s.Options.push_back(p + ".Charset=KSC_5601");
    s.Server = AParam.Server;
    s.HasPort = true;
    s.Port = AParam.Port;
    s.HasDatabase = true;
    s.Database = AParam.Database;
  }
  s.UserName = AParam.UserName;
  s.Password = AParam.Password;
  return s;
}

TVLUniDAC::~TVLUniDAC() {
  try {
    Rollback();
  } catch (...) {
    // the connection is closed next, which discards the transaction anyway
  }
  // The query is released before the disconnect because a provider query must not outlive its
  // connection.
  FQuery.reset();
  if (FProvider) FProvider->Disconnect();
}

bool TVLUniDAC::GetConnected() {
  return FProvider && FProvider->Connected();
}

bool TVLUniDAC::GetInTransaction() {
  return GetConnected() && FProvider->InTransaction();
}

void TVLUniDAC::SetSQLText(const std::string& ASQL) {
  // The query prepared from the old text is dropped, and every parameter resets to a default
  // value.
  FQuery.reset();
  FSQL = ASQL;
  FScanned = ScanSQL(FSQL, DialectOf(FSettings.ProviderName));
  FParams.assign(FScanned.Names.size(), TVLParamValue{});
}

void TVLUniDAC::SetDBParams(const TVLDBParam& AParam) {
  TVLConnSettings s = BuildConnSettings(AParam);
  // Options already held go before the new ones, and Option takes the last match, so a new value
  // for an existing option wins.
  s.Options.insert(s.Options.begin(), FSettings.Options.begin(), FSettings.Options.end());
  FSettings = std::move(s);
  // Rescanning also resets every parameter value and drops the prepared query.
  if (!FSQL.empty()) SetSQLText(std::string(FSQL));  // the dialect may have changed
}

void TVLUniDAC::Connect() {
  FQuery.reset();
  // The old connection is closed and discarded first, so a failed reconnect leaves none open.
  if (FProvider) {
    FProvider->Disconnect();
    FProvider.reset();
  }
  const TVLProviderEntry* e = FindProvider(FSettings.ProviderName);
  if (e == nullptr)
    throw TVLError("Unknown database provider \"" + FSettings.ProviderName +
                   "\": the providers are InterBase, MySQL, Oracle, PostgreSQL, SQL Server and "
                   "SQLite (exact spelling)");
  if (e->Create == nullptr)
    throw TVLError("The database provider \"" + FSettings.ProviderName +
                   "\" is not built yet in this version");
  // The provider is stored only after its Connect succeeds; if Connect raises, FProvider stays
  // empty and GetConnected reports false.
  auto provider = e->Create();
  provider->Connect(FSettings);
  FProvider = std::move(provider);
}

void TVLUniDAC::Disconnect() {
  FQuery.reset();
  if (FProvider) FProvider->Disconnect();
}

TVLProvider& TVLUniDAC::Provider() {
  if (!GetConnected()) throw TVLError("Not connected to a database");
  return *FProvider;
}

void TVLUniDAC::SetParams(std::int32_t AIndex, std::uint8_t ADataType,
                          std::span<const std::uint8_t> AValue, std::int32_t ASize) {
  // An index at or past the count raises, e.g. index 3 on a statement with three parameters.
  if (AIndex < 0 || static_cast<std::size_t>(AIndex) >= FParams.size())
    throw TVLError("List index out of bounds (" + std::to_string(AIndex) + "): the statement has " +
                   std::to_string(FParams.size()) + " parameter(s)");
  auto& slot = FParams[static_cast<std::size_t>(AIndex)];
  slot = TVLParamValue{};
  slot.DataType = ADataType;
  slot.Size = ASize;
  slot = DecodeParamValue(TVLParamFlavor::UniDAC, FScanned.Names[static_cast<std::size_t>(AIndex)],
                          AIndex, ADataType, AValue, ASize);
}

void TVLUniDAC::Prepare() {
  // Prepares once per statement text but binds on every call, as the query contract requires.
  if (!FQuery) FQuery = Provider().Prepare(FScanned);
  FQuery->Bind(FParams);
}

std::int32_t TVLUniDAC::ExecSQL() {
  // Checks the connection here because Prepare skips that check when a query is already prepared.
  Provider();
  Prepare();
  const std::int64_t n = FQuery->Execute();
  FQuery.reset();
  return ClampRows(n);
}

std::int32_t TVLUniDAC::Fetch(TBytes& APacket, std::string& AError, std::int32_t& ACxt) {
  APacket.clear();
  AError.clear();
  ACxt = 0;
  try {
    Provider();
    Prepare();
    // Any std::exception becomes AError and ACxt, and the query is closed and dropped so that the
    // next call prepares afresh.
    FQuery->Open();
    const std::int32_t rows = WriteQueryPacket(*FQuery, TVLPacketFlavor::UniDAC, APacket);
    FQuery.reset();
    return rows;
  } catch (const std::exception& e) {
    if (FQuery) FQuery->Close();
    FQuery.reset();
    AError = e.what();
    ACxt = ErrorNoOf(e);
    return -1;
  }
}

std::string TVLUniDAC::GetStrVal(std::string& AError, std::int32_t& ACxt) {
  AError.clear();
  ACxt = 0;
  std::string result;
  try {
    Provider();
    Prepare();
    FQuery->Open();
    result = ReadFirstValue(*FQuery);
    FQuery.reset();
  } catch (const std::exception& e) {
    if (FQuery) FQuery->Close();
    FQuery.reset();
    AError = e.what();
    ACxt = ErrorNoOf(e);
  }
  return result;
}

void TVLUniDAC::BeginTransaction() {
  // Does nothing when not connected or when a transaction is already active.
  if (GetConnected() && !FProvider->InTransaction()) FProvider->StartTransaction();
}

void TVLUniDAC::Commit() {
  // Commits only while a transaction is active, retaining it for "InterBase".
  if (GetInTransaction()) FProvider->Commit(Retaining());
}

void TVLUniDAC::Rollback() {
  if (GetInTransaction()) FProvider->Rollback(Retaining());
}

}  // namespace velmora
