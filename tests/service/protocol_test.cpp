// The wire protocol, sessions, dispatch and idle reaper, through the real velmora3 process and
// real sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <regex>
#include <thread>

#include "common/codepage.h"
#include "service/tallylog.h"

#include "tests/support/service.h"
#include "wire.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::Count;
using test::Probe;
using test::ReadLogs;
using test::ReplyFrame;
using test::Request;
using test::TReply;
using test::TServiceProcess;
using test::TTempDir;
using test::TWire;
using test::TWireClient;

const std::string kLengthError = "자료 길이 오류!";
const std::string kLoginRefused = "접근이 허용되지 않았습니다!";

// The log entries of one run between "The Service Started!" (and its test-mode lines) and
// "The Service Stopped!", each without its timestamp; an error block stays part of its entry.
std::vector<std::string> EntriesOfRun(const std::string& ALog) {
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - )");
  std::vector<std::string> entries;
  std::size_t pos = 0;
  while (pos < ALog.size()) {
    auto end = ALog.find("\r\n", pos);
    if (end == std::string::npos) end = ALog.size();
    const std::string line = ALog.substr(pos, end - pos);
    if (std::regex_search(line, stamp))
      entries.push_back(line.substr(22));
    else if (!entries.empty())
      entries.back() += "\r\n" + line;
    pos = end + 2;
  }
  std::vector<std::string> run;
  bool in = false;
  for (const auto& e : entries) {
    if (e == "The Service Started!") {
      in = true;
      continue;
    }
    if (e == "The Service Stopped!") break;
    if (in && e.rfind("Test... ", 0) != 0) run.push_back(e);
  }
  return run;
}

// An entry with an error block, as the daily log holds it (8-bit code page).
std::string ErrorEntry(const std::string& AText, const std::string& AError, int AErrorNo) {
  std::string s = AText + "\r\n" + kLogRule + "\r\n";
  if (AErrorNo != 0) s += "Error No. " + std::to_string(AErrorNo) + "\r\n";
  return s + Utf8ToAnsi(AError) + "\r\n" + kLogRule;
}

class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override { SetCodePage(kDefaultCodePage); }

  // Starts velmora3 in a fresh home with section Setup holding ASettings and the port.
  void Start(std::vector<std::string> ASettings = {}, std::vector<std::string> AArgs = {}) {
    FPort = test::FreePort();
    ASettings.push_back("Port=" + std::to_string(FPort));
    test::WriteSettings(FHome.Path(), ASettings);
    FSvc = std::make_unique<TServiceProcess>(FHome.Path(), AArgs);
    ASSERT_TRUE(FSvc->WaitReady()) << FSvc->Stderr();
  }
  // A client that has read its greeting.
  std::unique_ptr<TWireClient> Client() {
    auto c = std::make_unique<TWireClient>(FPort);
    EXPECT_TRUE(c->Ok());
    EXPECT_TRUE(c->Greeting());
    return c;
  }
  // Stops the service; the entries of the run.
  std::vector<std::string> StopAndLog() {
    EXPECT_EQ(FSvc->Stop(), 0);
    EXPECT_EQ(FSvc->Stderr(), "");
    return EntriesOfRun(ReadLogs(FHome.Path()));
  }

  TTempDir FHome;
  int FPort = 0;
  std::unique_ptr<TServiceProcess> FSvc;
};

void ExpectReply(const std::optional<TReply>& AReply, std::uint8_t ACode, std::int32_t AValue,
                 const std::string& AText) {
  ASSERT_TRUE(AReply.has_value()) << "no reply";
  EXPECT_EQ(AReply->Code, ACode);
  EXPECT_EQ(AReply->Value, AValue);
  EXPECT_EQ(AReply->Text, AText);
  EXPECT_EQ(AReply->Raw, ReplyFrame(ACode, AValue, AText));
}

// A fresh connection gets exactly the 13 greeting bytes and nothing more; D is answered with the
// 13 bytes of an empty D reply, and the connection stays open for the next request.
TEST_F(ProtocolTest, GreetingAndAcknowledgeBytes) {
  Start();
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    TWireClient c(FPort, host);
    if (!c.Ok() && std::string(host) == "::1") continue;  // no IPv6 on this host
    ASSERT_TRUE(c.Ok());
    const auto greeting = c.Recv(13);
    ASSERT_TRUE(greeting);
    EXPECT_EQ(*greeting, (TWire{5, 0, 0, 0, 0, 0, 0, 0, 0x79, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Probe(c.Fd(), 200), "open");

    for (int i = 0; i < 3; ++i) {
      const auto d = c.Call('D');
      ASSERT_TRUE(d);
      EXPECT_EQ(d->Raw, (TWire{5, 0, 0, 0, 0, 0, 0, 0, 0x77, 0xFF, 0xFF, 0xFF, 0xFF}));
    }
    // A payload after D changes nothing.
    ExpectReply(c.Call('D', std::string(40, 'x')), 'D', 0, "");
    EXPECT_EQ(Probe(c.Fd(), 100), "open");
  }
  const auto log = StopAndLog();
  EXPECT_EQ(Count(ReadLogs(FHome.Path()), "IdTCPSvrException"), 0);
  EXPECT_GE(log.size(), 2u);
}

// Replies with texts longer than one rotation cycle, Korean text (length in bytes), and the
// request example of a bare V given as literal bytes.
TEST_F(ProtocolTest, ScramblingOfRealReplies) {
  Start();
  auto c = Client();
  // "Invalid Command!": 16 text bytes, so the shift wraps at body positions 7, 14 and 21.
  const auto invalid = c->Call('Z');
  ExpectReply(invalid, 'E', -1, "Invalid Command!");
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->Raw.size(), 13u + 16u);
  EXPECT_EQ(invalid->Raw[8], 0x75);  // E complemented, rotated by 1
  EXPECT_EQ((TWire(invalid->Raw.begin() + 9, invalid->Raw.begin() + 13)), (TWire{0, 0, 0, 0}));

  // "자료 길이 오류!": 9 characters, 21 UTF-8 bytes.
  ASSERT_TRUE(c->Send(test::LengthBytes(0)));
  const auto bad = c->ReadReply();
  ExpectReply(bad, 'E', -1, kLengthError);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Raw[0], 26);
  EXPECT_EQ(kLengthError.size(), 21u);

  // 01 00 00 00 00 00 00 00 53 is a V request with an empty payload: its handler answers.
  ASSERT_TRUE(c->Send(TWire{1, 0, 0, 0, 0, 0, 0, 0, 0x53}));
  const auto v = c->ReadReply();
  ASSERT_TRUE(v);
  ExpectReply(v, 'E', -1, "데이터베이스 연결이 선택되지 않았습니다!");  // no S before it
  StopAndLog();
}

// Lengths below 1 are answered with the length error and value -1 and logged with the length;
// no body is read, so the next frame on the same connection is served normally.
TEST_F(ProtocolTest, BadLengthsKeepTheConnectionUsable) {
  Start();
  auto c = Client();
  const std::int64_t lengths[] = {0, -1, -5, std::numeric_limits<std::int64_t>::min()};
  for (const std::int64_t len : lengths) {
    SCOPED_TRACE(len);
    ASSERT_TRUE(c->Send(test::LengthBytes(len)));
    ExpectReply(c->ReadReply(), 'E', -1, kLengthError);
    ExpectReply(c->Call('D'), 'D', 0, "");
  }
  // All eight bytes 0xFF are -1 as well; a bad length and a good frame sent back to back.
  TWire both = TWire(8, 0xFF);
  const TWire d = Request('D');
  both.insert(both.end(), d.begin(), d.end());
  ASSERT_TRUE(c->Send(both));
  ExpectReply(c->ReadReply(), 'E', -1, kLengthError);
  ExpectReply(c->ReadReply(), 'D', 0, "");

  const auto log = StopAndLog();
  std::vector<std::string> expected{"127.0.0.1 Connected!"};
  for (const std::int64_t len : lengths)
    expected.push_back(ErrorEntry("127.0.0.1", kLengthError + " " + std::to_string(len), -1));
  expected.push_back(ErrorEntry("127.0.0.1", kLengthError + " -1", -1));
  expected.push_back("127.0.0.1 Disconnected!");
  EXPECT_EQ(log, expected);
}

// A length above MaxFrameSize is answered with the length error and the connection is closed;
// a length of exactly MaxFrameSize is served. Without the key the limit is 256 MiB, which also
// keeps out every length beyond 32 bits.
TEST_F(ProtocolTest, HugeLengthRefusedAndClosed) {
  Start({"MaxFrameSize=1000"});
  {
    auto c = Client();
    ExpectReply(c->Call('D', std::string(999, 'p')), 'D', 0, "");
    ASSERT_TRUE(c->Send(test::LengthBytes(1001)));
    ExpectReply(c->ReadReply(), 'E', -1, kLengthError);
    EXPECT_TRUE(test::Closed(c->Fd(), 5000));
  }
  const auto log = StopAndLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1], ErrorEntry("127.0.0.1", kLengthError + " 1001", -1));
  EXPECT_EQ(log[2], "127.0.0.1 Disconnected!");

  TTempDir home;
  const int port = test::FreePort();
  test::WriteSettings(home.Path(), {"Port=" + std::to_string(port)});
  TServiceProcess svc(home.Path());
  ASSERT_TRUE(svc.WaitReady()) << svc.Stderr();
  for (const std::int64_t len : {std::int64_t{256} * 1024 * 1024 + 1, std::int64_t{1} << 31,
                                 std::int64_t{1} << 40, std::numeric_limits<std::int64_t>::max()}) {
    SCOPED_TRACE(len);
    TWireClient c(port);
    ASSERT_TRUE(c.Greeting());
    ASSERT_TRUE(c.Send(test::LengthBytes(len)));
    ExpectReply(c.ReadReply(), 'E', -1, kLengthError);
    EXPECT_TRUE(test::Closed(c.Fd(), 5000));
  }
  EXPECT_EQ(svc.Stop(), 0);
}

// A body is taken as its bytes arrive: a large frame sent in pieces with pauses is served once
// complete, and the connection goes on.
TEST_F(ProtocolTest, BodyArrivingInPieces) {
  Start({"TestMode=1"});
  auto c = Client();
  const std::string payload(300 * 1024, 'q');
  const TWire frame = Request('Z', payload);
  const std::size_t step = frame.size() / 5;
  for (std::size_t pos = 0; pos < frame.size(); pos += step) {
    const std::size_t n = std::min(step, frame.size() - pos);
    ASSERT_TRUE(c->Send(
        TWire(frame.begin() + static_cast<long>(pos), frame.begin() + static_cast<long>(pos + n))));
    if (pos == 0) {
      EXPECT_EQ(Probe(c->Fd(), 100), "open");  // no reply to a partial frame
    }
    std::this_thread::sleep_for(30ms);
  }
  ExpectReply(c->ReadReply(), 'E', -1, "Invalid Command!");
  ExpectReply(c->Call('D'), 'D', 0, "");
  const auto log = StopAndLog();
  EXPECT_EQ(Count(ReadLogs(FHome.Path()),
                  "127.0.0.1 ...Test - Length: " + std::to_string(payload.size() + 1) + "\r\n"),
            1);
  EXPECT_EQ(log.back(), "127.0.0.1 Disconnected!");
}

// Requests sent back to back in one write are answered one by one in their order, whichever
// thread answers each (D on the I/O thread, the others on workers), and so are thousands of D
// requests whose replies the client reads only after sending them all.
TEST_F(ProtocolTest, PipelinedRequestsAnsweredInOrder) {
  Start();
  auto c = Client();
  TWire batch;
  const auto add = [&batch](const TWire& AFrame) {
    batch.insert(batch.end(), AFrame.begin(), AFrame.end());
  };
  add(Request('D'));
  add(Request('Z', "x"));
  add(Request('D'));
  add(test::LengthBytes(0));
  add(Request('D'));
  add(Request('O', "no login"));
  add(Request('D'));
  ASSERT_TRUE(c->Send(batch));
  ExpectReply(c->ReadReply(), 'D', 0, "");
  ExpectReply(c->ReadReply(), 'E', -1, "Invalid Command!");
  ExpectReply(c->ReadReply(), 'D', 0, "");
  ExpectReply(c->ReadReply(), 'E', -1, kLengthError);
  ExpectReply(c->ReadReply(), 'D', 0, "");
  ExpectReply(c->ReadReply(), 'E', -1, "접근이 허용되지 않았습니다!");
  ExpectReply(c->ReadReply(), 'D', 0, "");

  // 13-byte replies of 20,000 D requests (260 KB) overflow the socket buffers while the client
  // is not reading: the rest waits and is sent once the client reads.
  TWire many;
  const TWire d = Request('D');
  for (int i = 0; i < 20000; ++i) many.insert(many.end(), d.begin(), d.end());
  std::thread sender([&] { EXPECT_TRUE(c->Send(many)); });
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 20000; ++i) {
    const auto reply = c->ReadReply();
    ASSERT_TRUE(reply) << "reply " << i;
    ASSERT_EQ(reply->Code, 'D') << "reply " << i;
  }
  sender.join();
  ExpectReply(c->Call('V', "x"), 'E', -1, "데이터베이스 연결이 선택되지 않았습니다!");
  const auto log = StopAndLog();
  EXPECT_EQ(log.back(), "127.0.0.1 Disconnected!");
}

// Any byte that is no command letter: E "Invalid Command!" with value -1, logged as
// "Invalid Commad!" with error number -1; the connection stays usable.
TEST_F(ProtocolTest, InvalidCommands) {
  Start();
  auto c = Client();
  const std::uint8_t bytes[] = {'Z', 's', 'd', 'C', 'E', 0x00, 0x03, 0xFF};
  for (const std::uint8_t b : bytes) {
    SCOPED_TRACE(static_cast<int>(b));
    ExpectReply(c->Call(b, "payload"), 'E', -1, "Invalid Command!");
  }
  ExpectReply(c->Call('D'), 'D', 0, "");
  const auto log = StopAndLog();
  ASSERT_EQ(log.size(), std::size(bytes) + 2);
  for (std::size_t i = 0; i < std::size(bytes); ++i)
    EXPECT_EQ(log[i + 1], ErrorEntry("127.0.0.1", "Invalid Commad!", -1));
}

// With LoginCheck on (the default), L, O and X before a login are refused with the gate's text
// and -1, without a log entry, and the connection stays open; the other commands reach their
// handlers. With LoginCheck off, L, O and X reach theirs too.
TEST_F(ProtocolTest, LoginGateBeforeLogin) {
  // Without a configured connection each handler gives its own answer, never the gate's. S
  // comes last: its unknown ID closes the connection.
  const std::string noDb = "데이터베이스 연결이 선택되지 않았습니다!";
  struct Case {
    std::uint8_t cmd;
    bool gated;
    std::uint8_t code;  // the handler's reply when the gate lets it through
    std::string text;   // its text (empty: not checked)
  };
  const Case cases[] = {{'L', true, 'L', ""},    {'O', true, 'E', noDb},
                        {'X', true, 'E', noDb},  {'K', false, 'E', noDb},
                        {'V', false, 'E', noDb}, {'G', false, 'E', "파일이 존재하지 않습니다!"},
                        {'P', false, 'P', ""},   {'S', false, 'E', "\"Connection ID\" 오류!"}};
  for (const bool loginCheck : {true, false}) {
    SCOPED_TRACE(loginCheck ? "LoginCheck=1" : "LoginCheck=0");
    TTempDir home;
    const int port = test::FreePort();
    test::WriteSettings(home.Path(), {"Port=" + std::to_string(port),
                                      std::string("LoginCheck=") + (loginCheck ? "1" : "0")});
    TServiceProcess svc(home.Path());
    ASSERT_TRUE(svc.WaitReady()) << svc.Stderr();
    TWireClient c(port);
    ASSERT_TRUE(c.Greeting());
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(1, static_cast<char>(k.cmd)));
      if (k.cmd == 'S') ExpectReply(c.Call('D'), 'D', 0, "");
      const auto r = c.Call(k.cmd,
                            "a\x03"
                            "b");
      if (k.gated && loginCheck) {
        ExpectReply(r, 'E', -1, kLoginRefused);
      } else {
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Code, k.code) << r->Text;
        if (!k.text.empty()) {
          EXPECT_EQ(r->Text, k.text);
        }
      }
    }
    EXPECT_TRUE(test::Closed(c.Fd(), 5000));
    c.Close();
    EXPECT_EQ(svc.Stop(), 0);
    const auto log = EntriesOfRun(ReadLogs(home.Path()));
    EXPECT_EQ(Count(ReadLogs(home.Path()), "IdTCPSvrException"), 0);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "127.0.0.1 Connected!");
    EXPECT_EQ(log.back(), "127.0.0.1 Disconnected!");
  }
}

// Test-mode lines, byte for byte: TestMode alone adds the length line of every frame;
// TestMode_CMD adds the command line of every frame past the length check.
TEST_F(ProtocolTest, TestModeLines) {
  for (const bool cmdLines : {false, true}) {
    SCOPED_TRACE(cmdLines ? "TestMode_CMD=1" : "TestMode_CMD=0");
    TTempDir home;
    const int port = test::FreePort();
    test::WriteSettings(home.Path(), {"Port=" + std::to_string(port), "TestMode=1",
                                      std::string("TestMode_CMD=") + (cmdLines ? "1" : "0")});
    TServiceProcess svc(home.Path());
    ASSERT_TRUE(svc.WaitReady()) << svc.Stderr();
    TWireClient c(port);
    ASSERT_TRUE(c.Greeting());
    ExpectReply(c.Call('D'), 'D', 0, "");
    ExpectReply(c.Call('Z', "xyz"), 'E', -1, "Invalid Command!");
    ASSERT_TRUE(c.Send(test::LengthBytes(-2)));
    ExpectReply(c.ReadReply(), 'E', -1, kLengthError);
    ASSERT_TRUE(c.Call(0xE9));  // shown as the character U+00E9, which CP949 lacks
    c.Close();
    EXPECT_EQ(svc.Stop(), 0);

    const std::string ip = "127.0.0.1";
    std::vector<std::string> expected{ip + " Connected!", ip + " ...Test - Length: 1"};
    if (cmdLines) expected.push_back(ip + " ...Test - Cmd(D)");
    expected.push_back(ip + " ...Test - Length: 4");
    if (cmdLines) expected.push_back(ip + " ...Test - Cmd(Z)");
    expected.push_back(ErrorEntry(ip, "Invalid Commad!", -1));
    expected.push_back(ip + " ...Test - Length: -2");
    expected.push_back(ErrorEntry(ip, kLengthError + " -2", -1));
    expected.push_back(ip + " ...Test - Length: 1");
    if (cmdLines) expected.push_back(ip + " ...Test - Cmd(?)");
    expected.push_back(ErrorEntry(ip, "Invalid Commad!", -1));
    expected.push_back(ip + " Disconnected!");
    EXPECT_EQ(EntriesOfRun(ReadLogs(home.Path())), expected);
  }
}

// Closing right after the greeting logs exactly " Connected!" and " Disconnected!". A reset by
// the client is no graceful close: the exception entry follows the disconnect line.
TEST_F(ProtocolTest, ConnectAndCloseLogging) {
  Start();
  {
    auto c = Client();
    c->Close();
  }
  // Wait for the disconnect line before the next client, so the order in the log is fixed.
  for (int i = 0; i < 500 && Count(ReadLogs(FHome.Path()), "Disconnected!") < 1; ++i)
    std::this_thread::sleep_for(10ms);
  {
    auto c = Client();
    ExpectReply(c->Call('D'), 'D', 0, "");
    c->Reset();
  }
  // The service must see the reset before the stop shuts the connection down itself.
  for (int i = 0; i < 1000 && Count(ReadLogs(FHome.Path()), "IdTCPSvrException") < 1; ++i)
    std::this_thread::sleep_for(10ms);
  const auto log = StopAndLog();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0], "127.0.0.1 Connected!");
  EXPECT_EQ(log[1], "127.0.0.1 Disconnected!");
  EXPECT_EQ(log[2], "127.0.0.1 Connected!");
  EXPECT_EQ(log[3], "127.0.0.1 Disconnected!");
  const std::string reset = "IdTCPSvrException: Socket read error: Connection reset by peer";
  EXPECT_EQ(log[4], ErrorEntry("127.0.0.1", reset, ECONNRESET));
}

// MaxConn=2: a third client's socket is closed without a byte and leaves no log line.
TEST_F(ProtocolTest, MaxConnWithThreeClients) {
  Start({"MaxConn=2"});
  auto a = Client();
  auto b = Client();
  TWireClient c(FPort);
  ASSERT_TRUE(c.Ok());
  EXPECT_EQ(Probe(c.Fd(), 5000), "eof");
  ExpectReply(a->Call('D'), 'D', 0, "");
  ExpectReply(b->Call('D'), 'D', 0, "");
  const auto log = StopAndLog();
  EXPECT_EQ(log, (std::vector<std::string>{"127.0.0.1 Connected!", "127.0.0.1 Connected!",
                                           "127.0.0.1 Disconnected!", "127.0.0.1 Disconnected!"}));
}

// Stopping with clients connected (idle, mid-frame, just served) ends every connection and logs
// one " Disconnected!" per client before "The Service Stopped!".
TEST_F(ProtocolTest, StopWithClientsConnected) {
  Start();
  auto idle = Client();
  auto stalled = Client();
  ASSERT_TRUE(stalled->Send(test::LengthBytes(100)));
  ASSERT_TRUE(stalled->Send(TWire(10, 0x41)));
  auto active = Client();
  ExpectReply(active->Call('D'), 'D', 0, "");
  const auto log = StopAndLog();
  for (auto* c : {idle.get(), stalled.get(), active.get()}) EXPECT_TRUE(test::Closed(c->Fd(), 0));
  EXPECT_EQ(log, (std::vector<std::string>{"127.0.0.1 Connected!", "127.0.0.1 Connected!",
                                           "127.0.0.1 Connected!", "127.0.0.1 Disconnected!",
                                           "127.0.0.1 Disconnected!", "127.0.0.1 Disconnected!"}));
}

// Keeps a client busy on its own thread until told to stop: ASend builds each frame.
class TBusyClient {
 public:
  TBusyClient(int APort, std::function<TWire()> ASend) : FClient(APort) {
    FOk = FClient.Greeting();
    FThread = std::thread([this, ASend] {
      while (!FStop.load()) {
        if (!FClient.Send(ASend()) || !FClient.ReadReply(5000)) {
          FLost.store(true);
          return;
        }
        std::this_thread::sleep_for(40ms);
      }
    });
  }
  ~TBusyClient() { Finish(); }
  void Finish() {
    FStop.store(true);
    if (FThread.joinable()) FThread.join();
  }
  bool Ok() const { return FOk; }
  bool Lost() const { return FLost.load(); }
  TWireClient& Client() { return FClient; }

 private:
  TWireClient FClient;
  bool FOk = false;
  std::atomic<bool> FStop{false}, FLost{false};
  std::thread FThread;
};

// KillTime 1 with the reaper's minute shortened to 1.5 s and a tick of 100 ms: a client that
// never sends, one that only sends bad lengths and one stalled in the middle of a frame are
// dropped without a reply; clients that keep sending D or invalid commands are kept.
TEST_F(ProtocolTest, ReaperDropsIdleClientsAndKeepsActiveOnes) {
  Start({"KillTime=1"}, {"--test-killtimer-ms", "100", "--test-idle-minute-ms", "1500"});
  const auto started = std::chrono::steady_clock::now();
  auto idle = Client();
  TBusyClient active(FPort, [] { return Request('D'); });
  TBusyClient invalid(FPort, [] { return Request('Z'); });
  TBusyClient badLength(FPort, [] { return test::LengthBytes(0); });
  auto stalled = Client();
  ExpectReply(stalled->Call('D'), 'D', 0, "");
  ASSERT_TRUE(stalled->Send(test::LengthBytes(50)));
  ASSERT_TRUE(stalled->Send(TWire(20, 0x41)));
  ASSERT_TRUE(active.Ok() && invalid.Ok() && badLength.Ok());

  // Nobody is dropped before a whole idle minute has passed.
  std::this_thread::sleep_until(started + 700ms);
  EXPECT_EQ(Probe(idle->Fd(), 0), "open");
  EXPECT_EQ(Probe(stalled->Fd(), 0), "open");
  EXPECT_FALSE(badLength.Lost());

  EXPECT_EQ(Probe(idle->Fd(), 10000), "eof");
  EXPECT_EQ(Probe(stalled->Fd(), 10000), "eof");
  for (int i = 0; i < 1000 && !badLength.Lost(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(badLength.Lost());
  // Well past the first idle minute of the busy clients too: they are still served.
  std::this_thread::sleep_until(started + 4s);
  EXPECT_FALSE(active.Lost());
  EXPECT_FALSE(invalid.Lost());
  active.Finish();
  invalid.Finish();
  ExpectReply(active.Client().Call('D'), 'D', 0, "");
  ExpectReply(invalid.Client().Call('D'), 'D', 0, "");

  const auto log = StopAndLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), "127.0.0.1 Connected!"), 5);
  EXPECT_EQ(std::count(log.begin(), log.end(), "127.0.0.1 Disconnected!"), 5);
  // The reaper writes nothing of its own and a reaped connection is a graceful close.
  const std::string all = ReadLogs(FHome.Path());
  EXPECT_EQ(Count(all, "KillTimer"), 0);
  EXPECT_EQ(Count(all, "IdTCPSvrException"), 0);
}

// KillTime 0 drops every client at every tick, however busy. Without the test option the tick
// keeps its one-minute interval, so nothing is dropped within a second.
TEST_F(ProtocolTest, ReaperWithKillTimeZero) {
  Start({"KillTime=0"}, {"--test-killtimer-ms", "200"});
  TBusyClient busy(FPort, [] { return Request('D'); });
  ASSERT_TRUE(busy.Ok());
  for (int i = 0; i < 1000 && !busy.Lost(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(busy.Lost());
  busy.Finish();
  StopAndLog();

  TTempDir home;
  const int port = test::FreePort();
  test::WriteSettings(home.Path(), {"Port=" + std::to_string(port), "KillTime=0"});
  TServiceProcess svc(home.Path());
  ASSERT_TRUE(svc.WaitReady()) << svc.Stderr();
  TWireClient c(port);
  ASSERT_TRUE(c.Greeting());
  EXPECT_EQ(Probe(c.Fd(), 1000), "open");
  EXPECT_EQ(svc.Stop(), 0);
}

}  // namespace
}  // namespace velmora
