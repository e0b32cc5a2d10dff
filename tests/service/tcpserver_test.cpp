#include "service/tcpserver.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>

#include "tests/support/service.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::Connect;
using test::Probe;

// Records the events of a server in the order they happened.
class TEventLog {
 public:
  void Add(const std::string& AEvent) {
    std::lock_guard lock(FLock);
    FEvents.push_back(AEvent);
    FChanged.notify_all();
  }
  // Waits until AEvent has been recorded ACount times.
  bool WaitFor(const std::string& AEvent, int ACount = 1) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(
        lock, 20s, [&] { return std::count(FEvents.begin(), FEvents.end(), AEvent) >= ACount; });
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(FLock);
    return FEvents;
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<std::string> FEvents;
};

struct TTag : TVLContextData {
  explicit TTag(std::atomic<int>& AFreed) : FFreed(AFreed) {}
  ~TTag() override { ++FFreed; }
  std::atomic<int>& FFreed;
};

// An echo protocol: one length byte, then that many bytes, answered in one write. "!" raises.
class TcpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FServer.OnConnect = [this](TVLContext& c) {
      c.SetData(std::make_unique<TTag>(FFreed));
      FEvents.Add("connect " + c.PeerIP());
    };
    FServer.OnExecute = [this](TVLContext& c) {
      std::uint8_t n;
      c.ReadBytes(&n, 1);
      std::vector<std::uint8_t> body(n);
      c.ReadBytes(body.data(), n);
      if (n == 1 && body[0] == '!') throw TVLError("boom", 7);
      c.Write(body);
      FEvents.Add("execute");
    };
    FServer.OnDisconnect = [this](TVLContext& c) {
      FEvents.Add(std::string("disconnect ") + (c.Data() ? "with data" : "empty"));
    };
    FServer.OnException = [this](TVLContext&, const std::exception& e) {
      const bool graceful = dynamic_cast<const EVLConnClosedGracefully*>(&e) != nullptr;
      FEvents.Add(graceful
                      ? "exception graceful"
                      : "exception " + std::string(e.what()) + " " + std::to_string(ErrorNoOf(e)));
    };
  }
  void TearDown() override { FServer.Deactivate(); }

  std::string Echo(int AFd, const std::string& AText) {
    std::string frame(1, static_cast<char>(AText.size()));
    frame += AText;
    // Split in two sends: the reader must wait for the rest.
    ::send(AFd, frame.data(), 2, MSG_NOSIGNAL);
    std::this_thread::sleep_for(5ms);
    ::send(AFd, frame.data() + 2, frame.size() - 2, MSG_NOSIGNAL);
    std::string got(AText.size(), '\0');
    std::size_t have = 0;
    while (have < got.size()) {
      const ssize_t n = ::recv(AFd, got.data() + have, got.size() - have, 0);
      if (n <= 0) return "<closed>";
      have += static_cast<std::size_t>(n);
    }
    return got;
  }

  // The server goes first: its destructor waits for the threads that use the others.
  TEventLog FEvents;
  std::atomic<int> FFreed{0};
  TVLTCPServer FServer;
};

TEST_F(TcpServerTest, EventsInOrderAndSlotFreed) {
  FServer.Activate();
  const int port = FServer.BoundPort();
  ASSERT_GT(port, 0);

  const int a = Connect(port);
  ASSERT_GE(a, 0);
  EXPECT_EQ(Echo(a, "hello"), "hello");
  EXPECT_EQ(Echo(a, std::string(200, 'x')), std::string(200, 'x'));
  ::close(a);
  ASSERT_TRUE(FEvents.WaitFor("exception graceful"));

  // An exception out of OnExecute ends the connection: disconnect first, then the exception.
  const int b = Connect(port);
  ASSERT_GE(b, 0);
  ::send(b, "\x01!", 2, MSG_NOSIGNAL);
  ASSERT_TRUE(FEvents.WaitFor("exception boom 7"));
  EXPECT_EQ(Probe(b, 5000), "eof");
  ::close(b);

  for (int i = 0; i < 200 && FServer.ThreadCount() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(FServer.ThreadCount(), 0u);
  EXPECT_EQ(FFreed, 2);  // the slot's object is freed by the server when left in place
  EXPECT_EQ(FEvents.Events(), (std::vector<std::string>{
                                  "connect 127.0.0.1", "execute", "execute", "disconnect with data",
                                  "exception graceful", "connect 127.0.0.1", "disconnect with data",
                                  "exception boom 7"}));
}

TEST_F(TcpServerTest, ListensOnIPv6WithItsOwnSocket) {
  FServer.Activate();
  if (!FServer.ListeningIPv6()) GTEST_SKIP() << "no IPv6 on this host";
  EXPECT_TRUE(FServer.ListeningIPv4());
  const int fd = Connect(FServer.BoundPort(), "::1");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(FEvents.WaitFor("connect ::1"));
  EXPECT_EQ(Echo(fd, "six"), "six");
  ::close(fd);
}

TEST_F(TcpServerTest, PortInUseFailsActivation) {
  FServer.Activate();
  TVLTCPServer second;
  second.DefaultPort = FServer.BoundPort();
  try {
    second.Activate();
    FAIL() << "second server started on a taken port";
  } catch (const TVLError& e) {
    EXPECT_EQ(e.ErrorNo(), EADDRINUSE);
    EXPECT_NE(std::string(e.what()).find(std::to_string(second.DefaultPort)), std::string::npos);
  }
  EXPECT_FALSE(second.Active());
  // The first server is untouched.
  const int fd = Connect(FServer.BoundPort());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Echo(fd, "ok"), "ok");
  ::close(fd);
}

// Over the limit a connection is closed at once: no event, no byte. 0 means no limit.
TEST_F(TcpServerTest, MaxConnections) {
  FServer.MaxConnections = 2;
  FServer.Activate();
  const int port = FServer.BoundPort();
  const int a = Connect(port), b = Connect(port);
  ASSERT_TRUE(FEvents.WaitFor("connect 127.0.0.1", 2));
  const int c = Connect(port);
  ASSERT_GE(c, 0);
  EXPECT_EQ(Probe(c, 5000), "eof");
  EXPECT_EQ(Probe(a, 100), "open");
  EXPECT_EQ(Echo(b, "still"), "still");
  {
    const auto events = FEvents.Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "connect 127.0.0.1"), 2);
  }
  // A freed place is taken again once its connection has ended.
  ::close(a);
  ASSERT_TRUE(FEvents.WaitFor("exception graceful"));
  int d = -1;
  for (int i = 0; i < 100; ++i) {
    d = Connect(port);
    if (Probe(d, 50) == "open") break;
    ::close(d);
    d = -1;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(d, 0);
  EXPECT_EQ(Echo(d, "in"), "in");
  for (int fd : {b, c, d}) ::close(fd);

  FServer.Deactivate();
  FServer.MaxConnections = 0;
  FServer.Activate();
  std::vector<int> many;
  for (int i = 0; i < 40; ++i) many.push_back(Connect(FServer.BoundPort()));
  ASSERT_TRUE(FEvents.WaitFor("connect 127.0.0.1", 3 + 40));
  for (int fd : many) EXPECT_EQ(Echo(fd, "n"), "n");
  for (int fd : many) ::close(fd);
}

// The list holds the live contexts in accept order; Disconnect from another thread, under the
// list lock, ends a blocked read; deactivation ends every connection and waits for its thread.
TEST_F(TcpServerTest, ListDisconnectAndDeactivate) {
  FServer.Activate();
  const int port = FServer.BoundPort();
  std::vector<int> fds;
  std::vector<std::uint16_t> localPorts;
  for (int i = 0; i < 5; ++i) {
    fds.push_back(Connect(port));
    ASSERT_TRUE(FEvents.WaitFor("connect 127.0.0.1", i + 1));
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fds.back(), reinterpret_cast<sockaddr*>(&a), &len);
    localPorts.push_back(ntohs(a.sin_port));
  }
  {
    auto list = FServer.LockList();
    ASSERT_EQ(list.size(), 5u);
    std::size_t i = 0;
    for (TVLContext* c : list) {
      EXPECT_EQ(c->PeerPort(), localPorts[i++]);
      EXPECT_TRUE(c->Connected());
      EXPECT_NE(c->Data(), nullptr);
    }
    (*list.begin())->Disconnect();
  }
  EXPECT_EQ(Probe(fds[0], 5000), "eof");
  ASSERT_TRUE(FEvents.WaitFor("exception graceful")) << ::testing::PrintToString(FEvents.Events());
  // The context leaves the list after its last event.
  for (int i = 0; i < 500 && FServer.LockList().size() > 4; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(FServer.LockList().size(), 4u);
  EXPECT_EQ(Echo(fds[1], "alive"), "alive");

  EXPECT_EQ(FServer.Deactivate(), 0u);
  EXPECT_FALSE(FServer.Active());
  EXPECT_EQ(FServer.ThreadCount(), 0u);
  EXPECT_EQ(FFreed, 5);
  for (std::size_t i = 1; i < fds.size(); ++i) EXPECT_EQ(Probe(fds[i], 5000), "eof");
  EXPECT_EQ(Connect(port), -1);  // no longer listening
  for (int fd : fds) ::close(fd);
}

// ACount bytes from AFd, or "<nothing>" when they do not come within 20 s.
std::string ReadFrom(int AFd, std::size_t ACount) {
  timeval tv{20, 0};
  ::setsockopt(AFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got(ACount, '\0');
  std::size_t have = 0;
  while (have < ACount) {
    const ssize_t n = ::recv(AFd, got.data() + have, ACount - have, 0);
    if (n <= 0) return "<nothing>";
    have += static_cast<std::size_t>(n);
  }
  return got;
}

// Reads one byte from its pipe when the server finds it readable, and answers "done".
class TPipeAwait : public TVLAwait {
 public:
  TPipeAwait(TEventLog& AEvents, int AFd) : FEvents(AEvents) { Fd = AFd; }
  TStep Step(TVLContext& AContext, bool AOnWorker) override {
    char b;
    if (::read(Fd, &b, 1) != 1) return AOnWorker ? TStep::Done : TStep::Wait;
    FEvents.Add(AOnWorker ? "step worker" : "step io");
    AContext.Write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("done"), 4));
    return TStep::Done;
  }

 private:
  TEventLog& FEvents;
};

// A request the frame check marks inline runs as inline (it must not block, and what it waits for
// goes to the I/O thread's epoll set) also when a worker finds it right after a request of the
// same connection that ran on that worker. Awaits work on the same descriptor again, on another
// one, and on a new one with a closed one's number; and a descriptor one connection waited on
// before (as a pooled database connection is) serves another connection's await while the first
// connection ends.
TEST_F(TcpServerTest, InlineRequestsStayInlineAfterAWorkerRequest) {
  std::atomic<int> pipeRead{-1};
  FServer.FrameCheck = [](TVLContext&, std::span<const std::uint8_t> ABytes) {
    if (ABytes.empty() || ABytes.size() < 1u + ABytes[0]) return TVLFrameState::NeedMore;
    return ABytes[0] >= 1 && ABytes[1] != 'W' ? TVLFrameState::Inline : TVLFrameState::Worker;
  };
  FServer.OnExecute = [&](TVLContext& c) {
    std::uint8_t frame[2];
    c.ReadBytes(frame, 2);
    FEvents.Add(std::string(1, static_cast<char>(frame[1])) +
                (c.Inline() ? " inline" : " blocking"));
    if (frame[1] == 'A') {
      c.Await(std::make_unique<TPipeAwait>(FEvents, pipeRead.load()));
      return;
    }
    c.Write(std::span<const std::uint8_t>(frame + 1, 1));
  };
  FServer.Activate();
  const int fd = Connect(FServer.BoundPort());
  ASSERT_GE(fd, 0);
  const auto readText = [&](std::size_t ACount) { return ReadFrom(fd, ACount); };

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pipeRead = p[0];
  // One send: the worker that runs W finds I and A already read.
  ::send(fd,
         "\x01W\x01I\x01"
         "A",
         6, MSG_NOSIGNAL);
  EXPECT_EQ(readText(2), "WI");
  ASSERT_TRUE(FEvents.WaitFor("A inline"));
  ASSERT_EQ(::write(p[1], "x", 1), 1);
  EXPECT_EQ(readText(4), "done");
  EXPECT_EQ(FEvents.Events(), (std::vector<std::string>{"connect 127.0.0.1", "W blocking",
                                                        "I inline", "A inline", "step io"}));

  // The same descriptor again, then another one, then a new pipe whose
  // read end has the number of the closed one.
  for (int round = 0; round < 3; ++round) {
    if (round == 1) {
      int q[2];
      ASSERT_EQ(::pipe(q), 0);
      ::close(p[0]);
      ::close(p[1]);
      p[0] = q[0];
      p[1] = q[1];
    } else if (round == 2) {
      const int old = p[0];
      ::close(p[0]);
      ::close(p[1]);
      ASSERT_EQ(::pipe(p), 0);
      if (p[0] != old) {
        // Put the read end where the closed one was.
        ASSERT_EQ(::dup2(p[0], old), old);
        ::close(p[0]);
        p[0] = old;
      }
    }
    pipeRead = p[0];
    ::send(fd,
           "\x01W\x01"
           "A",
           4, MSG_NOSIGNAL);
    EXPECT_EQ(readText(1), "W");
    ASSERT_TRUE(FEvents.WaitFor("A inline", 2 + round));
    ASSERT_EQ(::write(p[1], "y", 1), 1);
    EXPECT_EQ(readText(4), "done") << "round " << round;
    ASSERT_TRUE(FEvents.WaitFor("step io", 2 + round)) << "round " << round;
  }
  // More connections (at least one on every I/O thread) wait on the same descriptor one after
  // the other; then one more waits on it while all the earlier ones end.
  std::vector<int> earlier{fd};
  int waits = 4;
  for (int i = 0; i < 64; ++i) {
    const int c = Connect(FServer.BoundPort());
    ASSERT_GE(c, 0);
    earlier.push_back(c);
    ::send(c,
           "\x01"
           "A",
           2, MSG_NOSIGNAL);
    ASSERT_TRUE(FEvents.WaitFor("A inline", ++waits));
    ASSERT_EQ(::write(p[1], "w", 1), 1);
    ASSERT_EQ(ReadFrom(c, 4), "done");
  }
  const int last = Connect(FServer.BoundPort());
  ASSERT_GE(last, 0);
  ::send(last,
         "\x01"
         "A",
         2, MSG_NOSIGNAL);
  ASSERT_TRUE(FEvents.WaitFor("A inline", ++waits));
  for (int c : earlier) ::close(c);
  ASSERT_TRUE(FEvents.WaitFor("exception graceful", static_cast<int>(earlier.size())));
  ASSERT_EQ(::write(p[1], "z", 1), 1);
  EXPECT_EQ(ReadFrom(last, 4), "done");
  ::close(p[0]);
  ::close(p[1]);
  ::close(last);
  ASSERT_TRUE(FEvents.WaitFor("exception graceful", static_cast<int>(earlier.size()) + 1));
}

// A worker that ran a connection's first request waits briefly for the next one (it saves a
// hand-over for a client of blocking requests). After a request that runs as on the I/O thread,
// the connection goes back to its I/O thread instead: a busy client of such requests must not
// keep a worker as its own thread, served ahead of the connections that share the I/O threads.
TEST_F(TcpServerTest, BusyClientOfInlineRequestsGoesBackToItsIOThread) {
  FServer.FrameCheck = [](TVLContext&, std::span<const std::uint8_t> ABytes) {
    if (ABytes.size() < 2) return TVLFrameState::NeedMore;
    return ABytes[1] == 'W' ? TVLFrameState::Worker : TVLFrameState::Inline;
  };
  std::mutex lock;
  std::vector<std::string> threads;  // the thread that ran each request
  FServer.OnExecute = [&](TVLContext& c) {
    std::uint8_t frame[2];
    c.ReadBytes(frame, 2);
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    {
      std::lock_guard guard(lock);
      threads.push_back(std::string(1, static_cast<char>(frame[1])) + " " + name);
    }
    c.Write(std::span<const std::uint8_t>(frame + 1, 1));
  };
  FServer.Activate();
  const int fd = Connect(FServer.BoundPort());
  ASSERT_GE(fd, 0);
  // A client that sends its next request as soon as it has the reply, well within the worker's
  // wait: first inline requests, then a blocking one, then inline requests again.
  const std::string script = std::string(30, 'I') + "W" + std::string(30, 'I');
  for (char r : script) {
    const char frame[2] = {1, r};
    ASSERT_EQ(::send(fd, frame, 2, MSG_NOSIGNAL), 2);
    ASSERT_EQ(ReadFrom(fd, 1), std::string(1, r));
  }
  ::close(fd);
  ASSERT_TRUE(FEvents.WaitFor("exception graceful"));
  std::lock_guard guard(lock);
  ASSERT_EQ(threads.size(), script.size());
  // The first request may be found by the wait of the worker that ran the connect, the blocking
  // one runs on a worker and the wait after it may find the next; every other request runs on
  // an I/O thread.
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (i == 0 || i == 30 || i == 31) continue;
    EXPECT_EQ(threads[i], std::string(1, script[i]) + " vl-io") << "request " << i;
  }
  EXPECT_EQ(threads[30], "W vl-worker");
}

// An await of another's descriptor (a pooled database socket) is stepped by that descriptor's
// events only. The connection's own descriptor (its pool eventfd) stays armed when its await is
// taken over before it fired; should it become ready while the connection waits for the other
// descriptor, its event must not pass for the other's (which would step the request for nothing
// and leave the other descriptor armed in the set as if it had fired).
TEST_F(TcpServerTest, OwnDescriptorEventsDoNotStepAnotherAwait) {
  int own[2];
  int other[2];
  ASSERT_EQ(::pipe2(own, O_NONBLOCK), 0);
  ASSERT_EQ(::pipe2(other, O_NONBLOCK), 0);
  // Waits for the other pipe and logs every step.
  class TOtherAwait : public TVLAwait {
   public:
    TOtherAwait(TEventLog& AEvents, int AFd) : FEvents(AEvents) { Fd = AFd; }
    TStep Step(TVLContext& AContext, bool) override {
      char b;
      if (::read(Fd, &b, 1) != 1) {
        FEvents.Add("other step, nothing to read");
        return TStep::Wait;
      }
      FEvents.Add("other step");
      AContext.Write(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("done"), 4));
      return TStep::Done;
    }

   private:
    TEventLog& FEvents;
  };
  // Waits for the connection's own pipe; its step hands the request on to the other pipe.
  class TOwnAwait : public TVLAwait {
   public:
    TOwnAwait(TEventLog& AEvents, int AFd, int AOther) : FEvents(AEvents), FOther(AOther) {
      Fd = AFd;
      Own = true;
    }
    TStep Step(TVLContext& AContext, bool) override {
      FEvents.Add("own step");
      AContext.Await(std::make_unique<TOtherAwait>(FEvents, FOther));
      return TStep::Done;
    }

   private:
    TEventLog& FEvents;
    int FOther;
  };
  std::atomic<TVLContext*> waiting{nullptr};
  FServer.FrameCheck = [](TVLContext&, std::span<const std::uint8_t> ABytes) {
    if (ABytes.empty() || ABytes.size() < 1u + ABytes[0]) return TVLFrameState::NeedMore;
    return TVLFrameState::Inline;
  };
  FServer.OnExecute = [&](TVLContext& c) {
    std::uint8_t frame[2];
    c.ReadBytes(frame, 2);
    if (frame[1] == 'A') {
      waiting = &c;
      c.Await(std::make_unique<TOwnAwait>(FEvents, own[0], other[0]));
      FEvents.Add("waits");
      return;
    }
    if (frame[1] == 'T')
      FEvents.Add(TVLTCPServer::TakeOverAwait(waiting.load()) ? "taken over" : "not taken over");
    c.Write(std::span<const std::uint8_t>(frame + 1, 1));
  };
  FServer.Activate();
  const int x = Connect(FServer.BoundPort());
  const int y = Connect(FServer.BoundPort());
  ASSERT_GE(x, 0);
  ASSERT_GE(y, 0);
  // Y's first request runs where its connection opens (maybe a worker); its second one, sent
  // once that worker has surely stopped lingering, on its I/O thread, which can take over.
  ::send(y, "\x01N", 2, MSG_NOSIGNAL);
  ASSERT_EQ(ReadFrom(y, 1), "N");
  ::send(x,
         "\x01"
         "A",
         2, MSG_NOSIGNAL);
  ASSERT_TRUE(FEvents.WaitFor("waits")) << ::testing::PrintToString(FEvents.Events());
  std::this_thread::sleep_for(50ms);
  ::send(y, "\x01T", 2, MSG_NOSIGNAL);
  ASSERT_EQ(ReadFrom(y, 1), "T");
  ASSERT_TRUE(FEvents.WaitFor("taken over"));
  ASSERT_TRUE(FEvents.WaitFor("own step"));
  // The own pipe, still armed, becomes ready while the request waits for the other one.
  ASSERT_EQ(::write(own[1], "e", 1), 1);
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(::write(other[1], "o", 1), 1);
  EXPECT_EQ(ReadFrom(x, 4), "done");
  ASSERT_TRUE(FEvents.WaitFor("other step"));
  const auto events = FEvents.Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "other step, nothing to read"), 0)
      << ::testing::PrintToString(events);
  ::close(x);
  ::close(y);
  ASSERT_TRUE(FEvents.WaitFor("exception graceful", 2));
  for (int fd : {own[0], own[1], other[0], other[1]}) ::close(fd);
}

// The bounded wait gives up on a connection whose event does not end and says so.
TEST_F(TcpServerTest, BoundedWaitReportsStragglers) {
  std::mutex gate;
  std::unique_lock hold(gate);
  FServer.OnExecute = [&](TVLContext&) {
    FEvents.Add("blocked");
    std::lock_guard wait(gate);
  };
  FServer.TerminateWaitTime = 200ms;
  FServer.Activate();
  const int fd = Connect(FServer.BoundPort());
  // OnExecute runs once bytes of a request have arrived.
  ::send(fd, "\x01", 1, MSG_NOSIGNAL);
  ASSERT_TRUE(FEvents.WaitFor("blocked"));
  EXPECT_EQ(FServer.Deactivate(), 1u);
  hold.unlock();  // the thread ends; the destructor would wait for it
  for (int i = 0; i < 500 && FServer.ThreadCount() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(FServer.ThreadCount(), 0u);
  ::close(fd);
}

}  // namespace
}  // namespace velmora
