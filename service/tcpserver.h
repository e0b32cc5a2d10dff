// TCP server with one thread per connection: listens on every IPv4 and IPv6 address of a port,
// enforces a connection limit, and reports each connection's life through five events.
//
// Sequence of one connection, all on its own thread:
//   OnConnect -> OnExecute again and again while Connected() -> OnDisconnect
//   -> OnException (only when an exception ended the loop) -> socket closed, context freed.
// A peer that closes (or a Disconnect from any thread) makes the next read raise
// EVLConnClosedGracefully, which also reaches OnException; handlers that do not want to report a
// normal close test for that type.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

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

// One accepted connection. Created by the server's accept thread, used by the connection's own
// thread, freed by the server after the connection's last event.
//
// Threads: reads, writes and the slot setters belong to the connection's own thread. Other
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

  // Blocks until exactly ACount bytes have arrived. Raises EVLConnClosedGracefully when the peer
  // closes or the connection was disconnected first, TVLError (errno as number) on socket errors.
  void ReadBytes(void* ABuffer, std::size_t ACount);
  // Blocks until at least one byte arrives; returns how many (<= ABuffer.size()). Raises like
  // ReadBytes.
  std::size_t ReadSome(std::span<std::uint8_t> ABuffer);
  // Sends the whole buffer in one send call (continued only when the kernel takes part of it).
  // Raises TVLError on failure; never raises SIGPIPE. When the peer takes no byte for the
  // server's SendTimeout, the connection is disconnected and EVLSendTimeOut raised.
  void Write(std::span<const std::uint8_t> ABuffer);
  // Sends AHead followed by ABody with one sendmsg call (continued only when the kernel takes
  // part of them), so a large reply needs no buffer that joins the two. Raises like Write.
  void Write(std::span<const std::uint8_t> AHead, std::span<const std::uint8_t> ABody);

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
};

// Locks the context list for its own life; iterates the live contexts in accept order.
class TVLContextList {
 public:
  using TItems = std::vector<TVLContext*>;
  TItems::const_iterator begin() const { return FItems->begin(); }
  TItems::const_iterator end() const { return FItems->end(); }
  std::size_t size() const { return FItems->size(); }

 private:
  friend class TVLTCPServer;
  TVLContextList(std::mutex& ALock, const TItems& AItems) : FLock(ALock), FItems(&AItems) {}
  std::unique_lock<std::mutex> FLock;
  const TItems* FItems;
};

class TVLTCPServer {
 public:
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
  std::size_t ThreadStackSize;  // stack of each connection thread, set explicitly
  std::chrono::milliseconds TerminateWaitTime{60000};  // bound of the wait in Deactivate
  // The secure port: -1 = none, 0 = chosen by the system. Its connections are wrapped by
  // SecureTransport (required with a port) on their own thread before OnConnect; both ports
  // share the connection limit, the context list and the events.
  int SecurePort = -1;
  std::shared_ptr<TVLTransportFactory> SecureTransport;
  // Asked on the accept thread for each connection of the plain port, with the peer address;
  // false closes it at once, before any event or byte. Unset: every address is let in.
  std::function<bool(const std::string& APeerIP)> PlainFilter;
  // A write that makes no progress for this long ends the connection (EVLSendTimeOut); 0: none.
  std::chrono::seconds SendTimeout{0};

  // Events, called on the connection's thread (OnListenException: on the accept thread). An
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
  // Called on the accept thread, under the context-list lock (so it must not take that lock),
  // for each connection closed at once for the connection limit.
  std::function<void()> OnLimitRefused;

  // Binds and listens on the port (IPv4 any and IPv6 any with IPV6_V6ONLY where the system has
  // IPv6) and the secure port when set, then starts the accept thread. Raises TVLError (errno as
  // number) when no socket can be bound, e.g. the port is in use; nothing is left open then.
  void Activate();
  // Stops listening, disconnects every connection and waits up to TerminateWaitTime for every
  // connection thread to finish its events. Returns the number of connection threads still
  // running after the wait (0 normally); those keep using this object, so it must then not be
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
  // Number of connection threads that have not finished yet.
  std::size_t ThreadCount();

 private:
  friend class TVLContext;
  void AcceptLoop();
  void Accept(int AListen, bool ASecure);
  // Binds APort on both families into AV4/AV6 (-1 where not listening); returns the port.
  int BindPair(int APort, int& AV4, int& AV6);
  void RunConnection(TVLContext* AContext) noexcept;
  static void* ThreadMain(void* AArg);
  void CloseListeners() noexcept;

  bool FActive = false;
  int FBoundPort = 0;
  int FListenV4 = -1;
  int FListenV6 = -1;
  int FSecureBoundPort = 0;
  int FSecureV4 = -1;
  int FSecureV6 = -1;
  int FWake = -1;  // eventfd that ends the accept loop
  std::thread FAcceptThread;

  std::mutex FListLock;  // guards FContexts, FThreads and every context's user-data slot
  std::condition_variable FThreadsDone;
  std::vector<TVLContext*> FContexts;  // live contexts in accept order; owned
  std::size_t FThreads = 0;            // connection threads not yet finished
};

}  // namespace velmora
