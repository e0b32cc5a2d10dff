// Event-driven TCP server: listens on every IPv4 and IPv6 address of a port, enforces the
// connection limits, and reports each connection's life through five events. A connection is a
// state machine, not a thread.
//
// Threads: a few I/O threads (one per core, each with its own epoll set) accept connections,
// read the bytes of requests and decide when one is complete; a bounded pool of worker threads
// runs the events. A connection is owned by exactly one thread at a time: armed in its I/O
// thread's epoll set (one-shot) while it waits for bytes, or handed to one worker (or, for a
// request the FrameCheck marks inline, run on the I/O thread itself) until its event returns.
// Events of one connection therefore never overlap and run in this order:
//   OnConnect -> OnExecute once per request while Connected() -> OnDisconnect
//   -> OnException (only when an exception ended it) -> socket closed, context freed.
// OnExecute is called once bytes of a request have arrived (with FrameCheck: once the request is
// complete or must be read by the event itself); it reads them with ReadBytes / ReadSome, which
// serve the bytes the I/O thread read ahead first. A peer that closes (or a Disconnect from any
// thread) makes the next read raise EVLConnClosedGracefully, which also reaches OnException;
// handlers that do not want to report a normal close test for that type.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/uio.h>

#include "common/codec.h"
#include "common/error.h"
#include "service/transport.h"

namespace velmora {

// The peer closed the connection, or this side disconnected it; raised by the context's reads.
class EVLConnClosedGracefully : public TVLError {
 public:
  EVLConnClosedGracefully() : TVLError("Connection Closed Gracefully.") {}
};

// The peer took no byte of a reply for the server's SendTimeout; the connection is disconnected.
class EVLSendTimeOut : public TVLError {
 public:
  explicit EVLSendTimeOut(long ASeconds)
      : TVLError("Send time-out: the client took no data for " + std::to_string(ASeconds) +
                     " s; the connection is closed",
                 -1) {}
};

// Base of whatever a connection keeps in its user-data slot (the session).
class TVLContextData {
 public:
  virtual ~TVLContextData() = default;
};

class TVLTCPServer;
class TVLContext;
struct TIOLoop;

// The rest of a request that an inline event leaves waiting for another descriptor (a database
// server's socket) instead of blocking the I/O thread: the server watches Fd in the connection's
// I/O thread's epoll set and calls Step when it is ready. Meanwhile the connection belongs to the
// await: no other event of it runs and its own socket is not watched. Owned by the context.
class TVLAwait {
 public:
  enum class TStep {
    Wait,    // wait for Fd (Write: writable, else readable) again, as Step set them
    Worker,  // call Step again on a worker (AOnWorker true), where it may block
    Done,    // the request is over; its reply was written with the context's Write
  };
  virtual ~TVLAwait() = default;
  // AOnWorker false: on the connection's I/O thread, after Fd became ready; must not block. On a
  // worker it must end the request (Done). Raising ends the connection as an event that raised.
  // A step on the I/O thread may instead hand the request on to a new await with the context's
  // Await; its result is then not looked at, and this await is freed once Step has returned.
  virtual TStep Step(TVLContext& AContext, bool AOnWorker) = 0;
  // -1: no descriptor to wait for; a worker calls Step at once.
  int Fd = -1;
  bool Write = false;
  // Fd belongs to this connection alone until it is closed (never handed to another
  // connection): it may stay in the epoll set between steps and requests, disabled, which spares
  // two epoll_ctl calls per wait. Closing it takes it out of the set.
  bool Own = false;
};

// One accepted connection. Created by an I/O thread, freed by the server after the connection's
// last event.
//
// Threads: reads, writes and the slot setters belong to the thread running the connection's
// event (its "own thread" below; a worker, or an I/O thread for an inline request). Other
// threads may call Disconnect, Connected, PeerIP and Data only while they hold the server's
// context-list lock (TVLTCPServer::LockList), which keeps the context alive meanwhile.
class TVLContext {
 public:
  TVLContext(const TVLContext&) = delete;
  TVLContext& operator=(const TVLContext&) = delete;
  ~TVLContext();

  // The peer's address as text ("192.168.0.7", "::1").
  const std::string& PeerIP() const { return FPeerIP; }
  std::uint16_t PeerPort() const { return FPeerPort; }

  // Blocks until exactly ACount bytes have arrived (bytes read ahead by the I/O thread first).
  // Raises EVLConnClosedGracefully when the peer closes or the connection was disconnected first,
  // TVLError (errno as number) on socket errors.
  void ReadBytes(void* ABuffer, std::size_t ACount);
  // Blocks until at least one byte arrives; returns how many (<= ABuffer.size()). Raises like
  // ReadBytes.
  std::size_t ReadSome(std::span<std::uint8_t> ABuffer);
  // Sends the whole buffer in one send call (continued only when the kernel takes part of it).
  // Raises TVLError on failure; never raises SIGPIPE. When the peer takes no byte for the
  // server's SendTimeout, the connection is disconnected and EVLSendTimeOut raised. In an inline
  // request it never blocks: what the socket does not take at once is kept and
  // sent by a worker after the event, before the connection's next request is looked at.
  void Write(std::span<const std::uint8_t> ABuffer);
  // Sends AHead followed by ABody with one sendmsg call (continued only when the kernel takes
  // part of them), so a large reply needs no buffer that joins the two. Raises like Write.
  void Write(std::span<const std::uint8_t> AHead, std::span<const std::uint8_t> ABody);
  // Sends AParts in order with as few sendmsg calls as the kernel allows, without joining them.
  // Raises like Write.
  void Write(std::span<const std::span<const std::uint8_t>> AParts);
  // True while the event runs a request FrameCheck marked inline: on the I/O thread, or on a
  // worker that found it after the connection's previous request. Either way the event must not
  // block; what it waits for it leaves to Await.
  bool Inline() const noexcept { return FInline; }
  // Inline event only: the request is not over when the event returns; the server waits for
  // AAwait's descriptor and runs its steps (see TVLAwait) before anything else of the connection.
  void Await(std::unique_ptr<TVLAwait> AAwait) noexcept { FAwait = std::move(AAwait); }

  // False once the connection was disconnected, a read saw the peer close, or a read or write
  // failed.
  bool Connected() const noexcept { return !FClosed.load(std::memory_order_acquire); }
  // Shuts the socket down in both directions; a read blocked on the connection's own thread
  // returns at once. Safe from any thread (see the class comment); repeated calls are harmless.
  void Disconnect() noexcept;
  // Ends the receiving side only: a read blocked on the connection's own thread sees the peer's
  // close once the bytes that had arrived are read, while replies can still be written. Same
  // threads as Disconnect.
  void ShutdownRead() noexcept;
  // True when the peer has closed its side or reset the connection, seen without reading (bytes
  // it sent ahead are left alone). For a thread that watches a connection busy with a request;
  // the caller keeps the context alive. A peer that only shuts down its sending side counts as
  // gone, except after ShutdownRead (a drain), when only a reset or full hang-up does.
  bool PeerClosed() const noexcept;

  // User-data slot; owns its object. The setters take the server's context-list lock, so a
  // thread that walks the list under that lock never sees an object being freed. Data() is read
  // without a lock by the connection's own thread, or by others under the list lock.
  TVLContextData* Data() const noexcept { return FData.get(); }
  void SetData(std::unique_ptr<TVLContextData> AData);
  std::unique_ptr<TVLContextData> TakeData();

  TVLTCPServer& Server() const noexcept { return *FServer; }

  // True for a connection of the secure port; its transport is set before OnConnect.
  bool Secure() const noexcept { return FSecure; }
  // The transport of a secure connection, nullptr for a plain one. Connection's thread only.
  TVLTransport* Transport() const noexcept { return FTransport.get(); }

 private:
  friend class TVLTCPServer;
  TVLContext(TVLTCPServer* AServer, int ASocket, std::string APeerIP, std::uint16_t APeerPort);
  // A transport failure as the plain reads and writes report theirs.
  [[noreturn]] void TransportFailed();
  [[noreturn]] void SendTimedOut();
  // A write has stopped: raises EVLConnClosedGracefully when Disconnect cut it (ErrNo -1: the
  // check before a write), else the send time-out or the socket error AErrNo.
  [[noreturn]] void WriteStopped(int AErrNo);
  // Sends AParts with sendmsg until done; blocking, or on an I/O thread non-blocking with the
  // rest kept in FOut.
  void SendParts(iovec* AParts, int ACount);
  // The bytes read ahead and not yet consumed by the event.
  std::size_t Buffered() const noexcept { return FIn.size() - FInPos; }

  TVLTCPServer* FServer;
  int FSocket;
  std::string FPeerIP;
  std::uint16_t FPeerPort;
  std::atomic<bool> FClosed{false};
  std::atomic<bool> FShutdown{false};
  // This side shut the read direction (a drain): from then on the socket reads as closed by
  // itself, so only a reset or a full hang-up means the peer went away.
  std::atomic<bool> FReadShut{false};
  std::unique_ptr<TVLContextData> FData;
  bool FSecure = false;
  std::unique_ptr<TVLTransport> FTransport;

  // Owned by the thread that owns the connection (see the server's comment); handed between
  // threads through FArmed (release when armed, acquire when the event arrives) and the worker
  // pool's lock.
  TBytes FIn;                        // bytes read ahead by the I/O thread
  std::size_t FInPos = 0;            // consumed part of FIn
  TBytes FOut;                       // reply bytes an inline event could not send at once
  int FReadError = 0;                // errno of the I/O thread's failed read, for the next read
  bool FInline = false;              // the event runs a request marked inline
  bool FRegistered = false;          // added to its loop's epoll set
  std::unique_ptr<TVLAwait> FAwait;  // the rest of a request waiting for another descriptor
  int FAwaitFd = -1;                 // that descriptor while it is in the loop's epoll set
  bool FAwaitOwn = false;            // that descriptor is the connection's own (TVLAwait::Own)
  int FKeptFd = -1;  // the last own descriptor added; it may still be in the set, disabled
  // What the connection is armed for (a TVLArmed): the thread whose event matches it (or one that
  // takes the connection over) exchanges it for None and owns the connection from then on.
  std::atomic<std::uint8_t> FArmed{0};
  std::atomic<int> FArming{0};  // Arm and WatchAwait calls between arming and their epoll_ctl end
  TIOLoop* FLoop = nullptr;     // the I/O thread that watches the socket
  std::list<TVLContext*>::iterator FListPos;  // place in the server's list
};

// Locks the context list for its own life; iterates the live contexts in accept order.
class TVLContextList {
 public:
  using TItems = std::list<TVLContext*>;
  TItems::const_iterator begin() const { return FItems->begin(); }
  TItems::const_iterator end() const { return FItems->end(); }
  std::size_t size() const { return FItems->size(); }

 private:
  friend class TVLTCPServer;
  TVLContextList(std::mutex& ALock, const TItems& AItems) : FLock(ALock), FItems(&AItems) {}
  std::unique_lock<std::mutex> FLock;
  const TItems* FItems;
};

// What FrameCheck tells the I/O thread about the bytes read ahead for a connection.
enum class TVLFrameState {
  NeedMore,  // wait for more bytes
  Worker,    // run OnExecute on a worker (it may read the rest itself)
  Inline,    // a complete request OnExecute answers without blocking: run it on the I/O thread
};

class TVLTCPServer {
 public:
  // On an I/O thread, during one of its events: takes over AContext (of this server) if its
  // await waits for its descriptor now; this thread then runs the await's step once its event is
  // done, as if the descriptor had become ready, which spares the waiting I/O thread a wake-up.
  // False when this is no I/O thread or AContext is not waiting: the caller makes the
  // descriptor ready instead. Any thread; AContext must stay alive while it waits.
  static bool TakeOverAwait(TVLContext* AContext) noexcept;
  // Whether the calling thread is one of the I/O threads, which must never wait.
  static bool OnIOThread() noexcept;

  using TContextEvent = std::function<void(TVLContext& AContext)>;
  using TExceptionEvent =
      std::function<void(TVLContext& AContext, const std::exception& AException)>;
  using TListenExceptionEvent = std::function<void(const std::exception& AException)>;

  TVLTCPServer();
  // Deactivates when still active.
  ~TVLTCPServer();
  TVLTCPServer(const TVLTCPServer&) = delete;
  TVLTCPServer& operator=(const TVLTCPServer&) = delete;

  // Settings; change them only while the server is inactive.
  int DefaultPort = 0;          // 0 lets the system choose (both families then share that port)
  int MaxConnections = 0;       // 0 or less: no limit
  int MaxConnectionsPerIP = 0;  // live connections of one peer address; 0 or less: no limit
  int ListenQueue = 64;
  std::size_t ThreadStackSize;  // stack of each worker thread, set explicitly
  std::chrono::milliseconds TerminateWaitTime{60000};  // bound of the wait in Deactivate
  // The secure port: -1 = none, 0 = chosen by the system. Its connections are wrapped by
  // SecureTransport (required with a port) on a worker before OnConnect; both ports
  // share the connection limit, the context list and the events.
  int SecurePort = -1;
  std::shared_ptr<TVLTransportFactory> SecureTransport;
  // Asked on the accept thread for each connection of the plain port, with the peer address;
  // false closes it at once, before any event or byte. Unset: every address is let in.
  std::function<bool(const std::string& APeerIP)> PlainFilter;
  // A write that makes no progress for this long ends the connection (EVLSendTimeOut); 0: none.
  std::chrono::seconds SendTimeout{0};
  // Asked on an I/O thread, which owns the connection meanwhile, with the bytes read ahead of a
  // plain connection (never empty); must not block or raise. Unset: any byte makes a worker run
  // OnExecute.
  std::function<TVLFrameState(TVLContext& AContext, std::span<const std::uint8_t> ABuffered)>
      FrameCheck;
  // Worker threads: always running, and the bound of the extra ones started while every worker
  // is blocked (a long statement, a slow peer) and requests wait. 0: chosen for the machine.
  std::size_t MinWorkers = 0;
  std::size_t MaxWorkers = 1024;

  // Events, called on the connection's thread (OnListenException: on an I/O thread). An
  // exception escaping OnDisconnect or OnException is dropped; OnConnect and OnExecute end the
  // connection with it. Set them before Activate.
  TContextEvent OnConnect;
  TContextEvent OnExecute;
  TContextEvent OnDisconnect;
  TExceptionEvent OnException;
  TListenExceptionEvent OnListenException;
  // A secure connection whose transport could not be set up (failed handshake), on the
  // connection's thread; no other event comes for it.
  TExceptionEvent OnHandshakeException;
  // Called on an I/O thread, under the context-list lock (so it must not take that lock),
  // for each connection closed at once for the connection limit.
  std::function<void()> OnLimitRefused;

  // Binds and listens on the port (IPv4 any and IPv6 any with IPV6_V6ONLY where the system has
  // IPv6) and the secure port when set, then starts the I/O and worker threads. Raises TVLError
  // (errno as number) when no socket can be bound, e.g. the port is in use; nothing is left open
  // then.
  void Activate();
  // Stops listening, disconnects every connection and waits up to TerminateWaitTime for every
  // connection to finish its events. Returns the number of connections still running an event
  // after the wait (0 normally); those keep using this object, so it must then not be
  // destroyed before the process ends.
  std::size_t Deactivate();
  bool Active() const noexcept { return FActive; }
  // Stops listening and accepting (new connections are refused by the system) and leaves the
  // live connections alone; Deactivate still ends them. Control thread, while active.
  void StopListening();

  // The port actually listened on (differs from DefaultPort when that was 0).
  int BoundPort() const noexcept { return FBoundPort; }
  // The secure port actually listened on; 0 when none.
  int SecureBoundPort() const noexcept { return FSecureBoundPort; }
  // Families that are listening, for the log and tests.
  bool ListeningIPv4() const noexcept { return FListenV4 >= 0; }
  bool ListeningIPv6() const noexcept { return FListenV6 >= 0; }

  // Locks the list of live contexts until the returned object goes.
  TVLContextList LockList();
  // Number of connections that have not had their last event yet.
  std::size_t ThreadCount();
  // Worker threads running now, for the tests and the metrics.
  std::size_t WorkerCount();

 private:
  friend class TVLContext;
  struct TTask {
    TVLContext* Context;
    int Kind;
    std::exception_ptr Error;
  };
  void StartThreads();
  void StopThreads() noexcept;
  void IOLoop(TIOLoop& ALoop) noexcept;
  // Accepts what waits on listener AWhich (0, 1: plain IPv4, IPv6; 2, 3: secure).
  void Accept(int AWhich, bool ASecure);
  // Bytes arrived (or the peer closed) on an armed connection; on its I/O thread.
  void Readable(TVLContext* AContext) noexcept;
  // Runs the requests the bytes at hand allow (inline ones only, on an I/O thread), then hands
  // the connection to a worker, or arms it for more bytes, or ends it. AClosedByEvent: the event
  // that ran just before closed the connection itself (it then ends without an exception).
  // AAnswered: a request was answered just before (an await's last step), so on an I/O thread
  // the client's next request may be read at once.
  void Drive(TVLContext* AContext, bool AOnWorker, bool AClosedByEvent = false,
             bool AAnswered = false) noexcept;
  // What ReadAhead found on the socket: bytes (added to the context's buffer), nothing yet, or
  // the peer's close or an error (kept in FReadError for the worker's read).
  enum class TReadAhead { Got, Nothing, Ended };
  TReadAhead ReadAhead(TVLContext* AContext) noexcept;
  // Gives the connection to its I/O thread's epoll set until bytes arrive; the caller no longer
  // owns it.
  void Arm(TVLContext* AContext) noexcept;
  // Watches the descriptor of the connection's await (one-shot); the caller no longer owns it.
  void WatchAwait(TVLContext* AContext) noexcept;
  // Runs the steps of the awaits this I/O thread took over (TakeOverAwait) during its event.
  void StepTakenOver() noexcept;
  // The thread that took a context (by its event, by taking it over, or to finish it) waits here
  // for the thread that armed it to leave its epoll_ctl: the kernel may report the event before
  // that call has returned, and what the new owner does next (closing a descriptor that was
  // armed, freeing the context) must come after it. Mostly one load that finds 0. Readable,
  // StepAwait and Finish each wait once.
  static void WaitArmed(TVLContext* AContext) noexcept;
  // Claims AContext for an event of AKind (a TVLArmed): true when it was armed for that; the
  // context is then this thread's (once WaitArmed has returned).
  static bool ClaimArmed(TVLContext* AContext, std::uint8_t AKind) noexcept;
  // Ends the watch of the await's descriptor (its owner may close it or hand it on afterwards).
  // AFired: its one-shot event was reported, so it is disabled in the set.
  void UnwatchAwait(TVLContext* AContext, bool AFired) noexcept;
  // The await's descriptor is ready (AOnWorker false, on its I/O thread; AFired: its event was
  // reported, not taken over) or a worker continues it: runs its step and what follows.
  void StepAwait(TVLContext* AContext, bool AOnWorker, bool AFired = false) noexcept;
  // An inline event or an await step raised AError (taken out of its handler): ends the
  // connection as an event that raised, on this worker or (from an I/O thread) on a worker.
  void Raised(TVLContext* AContext, std::exception_ptr AError, bool AOnWorker) noexcept;
  // On a worker, for a plain connection that waits for bytes: waits a moment for them while
  // another worker is idle. Again: bytes came (or the socket's end, whose event ran), the
  // connection is still this worker's; Arm: nothing came; Gone: the connection ended and is
  // freed.
  enum class TLinger { Arm, Again, Gone };
  TLinger Linger(TVLContext* AContext) noexcept;
  // Hands the connection to a worker for AKind.
  void Post(TVLContext* AContext, int AKind, std::exception_ptr AError = nullptr);
  int SpawnWorker();
  void WorkerMain() noexcept;
  void Watchdog() noexcept;
  void RunTask(const TTask& ATask) noexcept;
  // OnExecute on a worker; false when it raised and the connection was ended.
  bool RunEvent(TVLContext* AContext) noexcept;
  // The last events (AEvents false: none, for a failed handshake), then the context leaves the
  // list and is freed; on a worker.
  void Finish(TVLContext* AContext, std::exception_ptr AError, bool AEvents) noexcept;
  // Binds APort on both families into AV4/AV6 (-1 where not listening); returns the port.
  int BindPair(int APort, int& AV4, int& AV6);
  void CloseListeners() noexcept;
  std::size_t ChooseMinWorkers() const;

  bool FActive = false;
  int FBoundPort = 0;
  int FListenV4 = -1;
  int FListenV6 = -1;
  int FSecureBoundPort = 0;
  int FSecureV4 = -1;
  int FSecureV6 = -1;
  std::mutex FAcceptLock;   // guards the listener descriptors against StopListening
  bool FListening = false;  // guarded by FAcceptLock

  std::vector<std::unique_ptr<TIOLoop>> FLoops;  // FLoops[0] also accepts
  std::atomic<std::size_t> FNextLoop{0};

  // Worker pool.
  std::mutex FPoolLock;
  std::condition_variable FPoolWake;   // a task or the stop for the workers
  std::condition_variable FWatchWake;  // the watchdog's
  std::deque<TTask> FTasks;            // guarded by FPoolLock
  std::size_t FWorkers = 0;            // guarded by FPoolLock
  std::size_t FIdleWorkers = 0;        // guarded by FPoolLock
  std::size_t FMinWorkers = 0;
  std::uint64_t FDoneTasks = 0;  // guarded by FPoolLock
  bool FPoolStop = false;        // guarded by FPoolLock
  std::thread FWatchdog;
  std::condition_variable FWorkersGone;  // FWorkers reached 0 after the stop

  std::mutex FListLock;  // guards FContexts, FLive, FPerIP and every context's user-data slot
  std::condition_variable FThreadsDone;
  std::list<TVLContext*> FContexts;             // live contexts in accept order; owned
  std::unordered_map<std::string, int> FPerIP;  // live contexts per peer address
  std::size_t FLive = 0;                        // connections not yet finished
};

}  // namespace velmora
