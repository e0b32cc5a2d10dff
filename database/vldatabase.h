// TVLDatabase: the database object of a session. One object holds one connection and one
// statement at a time; it is created, used and destroyed on its session's thread only and takes
// no locks.
//
// Errors: Connect, SetSQLText, SetParams, ExecSQL, BeginTransaction, Commit and Rollback raise
// TVLError (message and number: the database's own where it has one, else 0). Fetch and
// GetStrVal never raise: they report a failure through AError and ACxt. After a failure the
// object stays usable; the next SetSQLText starts afresh.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/codec.h"
#include "common/dbparam.h"
#include "database/datapacket.h"

namespace velmora {

// What StartFetch did: the statement waits for its socket, its result (or failure) is in already,
// or this object cannot fetch in steps (then Fetch it).
enum class TVLFetchStart { Waiting, Ready, NotAsync };

// FinishFetch's answer for a statement it gave up running on the caller's thread (see StartFetch).
constexpr std::int32_t kFetchOnThread = -2;

// The socket an asynchronous fetch waits for, and whether for writing (else for reading).
struct TVLFetchWait {
  int Socket = -1;
  bool Write = false;
};

class TVLDatabase {
 public:
  virtual ~TVLDatabase() = default;

  // True while the connection is open.
  virtual bool GetConnected() { return false; }
  // True while a database transaction is active.
  virtual bool GetInTransaction() { return false; }
  // The statement text currently held.
  virtual std::string GetSQLText() { return {}; }
  // Releases a prepared statement, drops the parameters of the previous statement and stores the
  // new text; its ":name" placeholders become the parameter list (position from 0), all NULL.
  // Taken by value: a caller that gives up a large text moves it in without a copy.
  virtual void SetSQLText(std::string ASQL) { (void)ASQL; }
  // The parameter names of the current statement in position order (the index SetParams takes),
  // each as first written, without the ":". Names are compared ignoring ASCII letter case.
  virtual std::vector<std::string> GetParamNames() { return {}; }
  // Configures the connection from the record; does not connect.
  virtual void SetDBParams(const TVLDBParam& AParam) { (void)AParam; }
  // Opens the connection, closing it first when it is open.
  virtual void Connect() {}
  // Closes the connection when it is open.
  virtual void Disconnect() {}
  // Sets parameter AIndex of the current statement. AValue holds ASize value bytes followed by
  // one zero byte; it is read, never kept.
  virtual void SetParams(std::int32_t AIndex, std::uint8_t ADataType,
                         std::span<const std::uint8_t> AValue, std::int32_t ASize) {
    (void)AIndex, (void)ADataType, (void)AValue, (void)ASize;
  }
  // Executes the current statement; the number of rows it affected.
  virtual std::int32_t ExecSQL() { return 0; }
  // Runs the current statement as a query and writes its result set as a data packet into
  // APacket, kept as the pieces it was written in (a reply sends them without joining them). The
  // row count, or -1 with AError and ACxt set (APacket is then empty).
  virtual std::int32_t FetchPacket(TVLPacket& APacket, std::string& AError, std::int32_t& ACxt) {
    APacket.Clear();
    AError.clear();
    ACxt = 0;
    return -1;
  }
  // FetchPacket with the packet joined into one byte array.
  std::int32_t Fetch(TBytes& APacket, std::string& AError, std::int32_t& ACxt) {
    return Joined(APacket, [&](TVLPacket& APieces) { return FetchPacket(APieces, AError, ACxt); });
  }
  // Fetch in steps, so that no thread waits for the database meanwhile; only a connected
  // backend whose client library has an asynchronous API implements it (CanFetchAsync).
  // StartFetch sends the statement; while it returns Waiting, the caller waits for AWait's socket
  // and calls ContinueFetch until that returns true, then FinishFetchPacket (or FinishFetch),
  // which gives exactly what FetchPacket would have given (packet, row count, error text and
  // number) and waits for whatever is still missing. FinishFetchIsLong tells, before FinishFetch,
  // that it may block or take long (a catalog round trip, a large result), so the caller can move
  // it to a thread that may block. Between StartFetch and FinishFetch nothing else is called on the
  // object but CancelStatement, which ends the statement as it ends one of Fetch. Never raise.
  // StartFetch returns Ready also for a statement that runs on the caller's thread within a small
  // bound; FinishFetch then runs it, and returns kFetchOnThread when it gave it up for the bound
  // (nothing took effect): the caller runs Fetch on a thread that may block.
  virtual bool CanFetchAsync() { return false; }
  virtual TVLFetchStart StartFetch(TVLFetchWait& AWait) {
    (void)AWait;
    return TVLFetchStart::NotAsync;
  }
  virtual bool ContinueFetch(TVLFetchWait& AWait) {
    (void)AWait;
    return true;
  }
  virtual bool FinishFetchIsLong() { return false; }
  virtual std::int32_t FinishFetchPacket(TVLPacket& APacket, std::string& AError,
                                         std::int32_t& ACxt) {
    return FetchPacket(APacket, AError, ACxt);
  }
  std::int32_t FinishFetch(TBytes& APacket, std::string& AError, std::int32_t& ACxt) {
    return Joined(APacket,
                  [&](TVLPacket& APieces) { return FinishFetchPacket(APieces, AError, ACxt); });
  }
  // Runs the current statement as a query: the first column of the first row as text ("" for
  // NULL), "1.0.0" when there is no row. On failure AError and ACxt are set.
  virtual std::string GetStrVal(std::string& AError, std::int32_t& ACxt) {
    AError.clear();
    ACxt = 0;
    return {};
  }
  // Starts a transaction when connected and none is active; otherwise does nothing.
  virtual void BeginTransaction() {}
  // Act only while a transaction is active.
  virtual void Commit() {}
  virtual void Rollback() {}
  // Ends an active transaction for good, committing (ACommit) or rolling back: afterwards the
  // connection holds no transaction, also on the backends whose Commit and Rollback retain it.
  // Does nothing when none is active. Raises TVLError like Commit.
  virtual void EndTransaction(bool ACommit) { ACommit ? Commit() : Rollback(); }
  // Whether the connection still works; where the database has a cheap round trip for it, the
  // server is asked. Meant for after a failure, to tell a lost connection from an SQL error.
  // Never raises.
  virtual bool Ping() noexcept { return GetConnected(); }
  // Whether the connection can still be used, judged without a round trip: a connection the
  // server closed while it was idle shows as lost where the database's client library can tell.
  // For a pool before it lends an idle connection. Never raises.
  virtual bool Usable() noexcept { return GetConnected(); }
  // The one operation for other threads: while ExecSQL, Fetch or GetStrVal runs on the owner
  // thread, asks the database to end that statement, which then fails with AReason before the
  // database's own message; true when a statement was running. Safe at any moment of the
  // object's life except concurrently with its destruction. May take a round trip to the server.
  virtual bool CancelStatement(const std::string& AReason) noexcept {
    (void)AReason;
    return false;
  }
  // Bounds the memory of the data packets Fetch and FinishFetch write, with what the client
  // library holds for their results (not owned; nullptr: unbounded). A packet that does not fit
  // fails the fetch with the budget's error. Set by the session that holds this object.
  void SetPacketBudget(TVLPacketBudget* ABudget) noexcept { FPacketBudget = ABudget; }

 protected:
  TVLPacketBudget* FPacketBudget = nullptr;

 private:
  // Runs AFetch into a packet of pieces and joins them into APacket.
  template <class F>
  static std::int32_t Joined(TBytes& APacket, F AFetch) {
    TVLPacket packet;
    const std::int32_t n = AFetch(packet);
    packet.Join(APacket);
    return n;
  }
};

// Creates the backend for AParam.ProviderName (exact, case-sensitive): "ADO" -> TVLADO,
// "IBX" -> TVLIBX, anything else (the empty name too) -> TVLUniDAC; then calls SetDBParams.
// Does not connect. Raises what the backend's constructor or SetDBParams raise.
std::unique_ptr<TVLDatabase> CreateVLDatabase(const TVLDBParam& AParam);

}  // namespace velmora
