// The provider interface: one connection on one client library. The drivers in
// database/drivers/ implement it; the backends in database/backends/ run the TVLDatabase
// operations on it (TVLUniDAC picks its provider from the provider table by the exact name).
//
// Contract for every provider:
// - Objects are used on one thread (the session's), never concurrently.
// - Failures raise TVLError with the client library's own message and error number unchanged.
// - A TVLProviderQuery never outlives the TVLProvider that prepared it; TVLUniDAC drops its
//   query before it disconnects or reconnects.
// - Text is UTF-8 both ways: a provider whose connection uses an 8-bit character set converts on
//   the way in and out.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/datapacket.h"
#include "database/paramscan.h"
#include "database/paramvalue.h"

namespace velmora {

// The connection settings SetDBParams builds from a TVLDBParam (see BuildConnSettings).
struct TVLConnSettings {
  std::string ProviderName;
  std::vector<std::string> Options;  // "<provider>.<option>=<value>", in the order added
  std::string Server;                // server text
  bool HasPort = false;              // "Oracle" leaves port and database unset
  std::int32_t Port = 0;
  bool HasDatabase = false;
  std::string Database;
  std::string UserName;
  std::string Password;

  // The value of the option "<ProviderName>.<AName>" (the last one added wins), "" when absent.
  std::string Option(std::string_view AName) const;

  bool operator==(const TVLConnSettings&) const = default;
};

// What an asynchronous statement waits for: its connection's socket becoming readable, or
// writable when the request has not all been sent yet.
struct TVLWaitFor {
  int Socket = -1;
  bool Write = false;
};

// One prepared statement of a provider.
class TVLProviderQuery {
 public:
  virtual ~TVLProviderQuery() = default;
  // Binds one value per distinct parameter name (in TVLScannedSQL::Names order); a provider with
  // positional "?" placeholders binds TVLScannedSQL::Occurrences in turn. Called before every
  // Execute or Open, also when nothing changed.
  virtual void Bind(std::span<const TVLParamValue> AValues) = 0;
  // Runs the statement to its end: the rows it inserted, updated or deleted (0 for others).
  virtual std::int64_t Execute() = 0;
  // Runs the statement as a query. Afterwards Columns() describes the result set.
  virtual void Open() = 0;
  virtual std::span<const TVLColumn> Columns() const = 0;
  // Moves to the next row (the first after Open) and fills one cell per column; the cells' byte
  // views stay valid until the next call of Next or Close. False at the end of the result set.
  virtual bool Next(TVLCell* ACells) = 0;
  // Ends the query; harmless when it is not open. The statement stays prepared.
  virtual void Close() noexcept = 0;

  // Open in steps, for a provider whose client library can run a statement without a thread
  // waiting for it (the defaults say it cannot; the caller then uses Open). Owner thread; from
  // StartOpen to the end of FinishOpen nothing else is called on the connection but Cancel.
  //
  // Sends the statement without waiting and sets what to wait for; false when this query cannot
  // run so. Raises like Open for a failure seen at once. AWait.Socket < 0: there is nothing to
  // wait for; FinishOpen and the Next calls after it run the statement on the caller's thread
  // within a small bound, and when they fail because the bound would be passed (GaveUp), nothing
  // of the statement has taken effect and the caller runs it again with Open on a thread that
  // may block.
  virtual bool StartOpen(TVLWaitFor& AWait) {
    (void)AWait;
    return false;
  }
  // The socket of AWait is ready (or the call is early): takes what arrived without blocking.
  // True when the result is complete (or failed; FinishOpen reports it); else AWait is set
  // again. Raises like Open.
  virtual bool ContinueOpen(TVLWaitFor& AWait) {
    (void)AWait;
    return true;
  }
  // After ContinueOpen returned true: whether FinishOpen may take long, so that it belongs on a
  // thread that may block (a round trip of its own, a large result to convert).
  virtual bool FinishOpenIsLong() noexcept { return false; }
  // Completes the statement StartOpen began, waiting for the rest when ContinueOpen did not
  // report it complete; afterwards as after Open. Raises like Open.
  virtual void FinishOpen() { Open(); }
  // After FinishOpen or Next raised: whether the run was given up for its bound (see StartOpen)
  // rather than failed.
  virtual bool GaveUp() const noexcept { return false; }
  // Memory the client library holds for the opened result when it reads a result whole (0 when
  // rows come as they are fetched): charged with the packet written from it.
  virtual std::size_t HeldBytes() const noexcept { return 0; }
};

// Rows of a result past this many are written into the packet on a thread of their own while
// the caller's thread reads the next ones from the client library (WriteQueryPacket). Above the
// row bounds of what runs on an I/O thread (a quick SQLite run, a PostgreSQL result finished
// there), so an I/O thread never starts one.
inline constexpr std::size_t kPipelineRows = 4096;

// Reads every row of AQuery, already opened, into a data packet of AFlavor, then closes the
// query; returns the row count (clamped to 32 bits). After APipelineRows rows the rest are read
// and written in parallel (the same packet; a writer that fails stops the reading within a few
// hundred rows). A failure propagates; the caller closes the query then. ABudget (optional)
// bounds the packet's memory with the result's (HeldBytes); its Done is called on return.
std::int32_t WriteQueryPacket(TVLProviderQuery& AQuery, TVLPacketFlavor AFlavor, TVLPacket& APacket,
                              std::size_t APipelineRows = kPipelineRows,
                              TVLPacketBudget* ABudget = nullptr);

// The first column of the first row of AQuery, already opened, as text ("" for NULL, "1.0.0"
// when there is no row); then closes the query. A failure propagates like WriteQueryPacket's.
std::string ReadFirstValue(TVLProviderQuery& AQuery);

// One connection of a provider.
class TVLProvider {
 public:
  virtual ~TVLProvider() = default;
  // Opens the connection (no prompt of any kind). Called only while not connected.
  virtual void Connect(const TVLConnSettings& ASettings) = 0;
  // Closes the connection, rolling back what is uncommitted; harmless when not connected.
  virtual void Disconnect() noexcept = 0;
  virtual bool Connected() const = 0;
  virtual bool InTransaction() const = 0;
  virtual void StartTransaction() = 0;
  // Retaining: the transaction context stays active afterwards (InTransaction stays true).
  virtual void Commit(bool ARetaining) = 0;
  virtual void Rollback(bool ARetaining) = 0;
  // Prepares a statement whose text the scanner rewrote with this provider's dialect.
  virtual std::unique_ptr<TVLProviderQuery> Prepare(const TVLScannedSQL& ASQL) = 0;
  // Any thread: asks the database to end the statement that runs on this connection now; that
  // statement then fails with the database's own error. Harmless when none runs. May take a
  // round trip to the server. The caller keeps Connect, Disconnect and the destructor from
  // running meanwhile; the owner thread's other calls may run concurrently.
  virtual void Cancel() noexcept {}
  // Owner thread: whether the connection still works, asked of the server where the client
  // library has a round trip for it (after a failure, to tell a lost connection from an SQL
  // error). Never raises.
  virtual bool Ping() noexcept { return Connected(); }
  // Whether this connection's queries can run in steps (TVLProviderQuery::StartOpen).
  virtual bool CanOpenAsync() const { return false; }
  // Whether Prepare(ASQL) returns without waiting for anything (a lock, a round trip), so that
  // a query of this text can start in steps; asked before Prepare.
  virtual bool PreparesAtOnce(const TVLScannedSQL& ASQL) const {
    (void)ASQL;
    return true;
  }
  // Owner thread: whether the connection can still be used, judged without a round trip (a
  // connection that the server closed while it was idle shows as lost where the client library
  // can tell). Never raises.
  virtual bool Usable() noexcept { return Connected(); }
};

}  // namespace velmora
