// Resource limits against hostile or careless clients, through the real velmora3 process: memory
// a connection can pin (file downloads it does not read, large requests, the MaxMemory budget,
// SendTimeOut), upload temporaries, log forging and flooding, server paths in replies, settings
// files with CR line ends and the per-address connection limit.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "common/codepage.h"
#include "common/connlist.h"
#include "common/filewrite.h"
#include "service/vlsvc.h"

#include "tests/support/servers.h"
#include "tests/support/service.h"
#include "wire.h"

namespace velmora {
namespace {

using test::WaitFor;

using test::OpenPayload;

using namespace std::chrono_literals;
using test::Count;
using test::ReadLogs;
using test::Request;
using test::TReply;
using test::TServiceProcess;
using test::TTempDir;
using test::TWire;
using test::TWireClient;

const std::string kMemoryError =
    "서버 메모리 한도(MaxMemory)를 넘었습니다! 잠시 후 다시 시도하십시오.";

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); -1 when unreadable.
long StatusKB(pid_t APid, const std::string& AField) {
  const std::string s = test::ReadAll("/proc/" + std::to_string(APid) + "/status");
  const auto at = s.find(AField + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(s.c_str() + at + AField.size() + 1, nullptr, 10);
}

// Deterministic file content of ASize bytes.
std::string Pattern(std::size_t ASize) {
  std::string s(ASize, '\0');
  std::uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// The frame of P for AName with AContent, built without a copy of the whole scrambled request
// held twice.
TWire PutRequest(const std::string& AName, const std::string& AContent) {
  return Request('P', AName + '\x03' + AContent);
}

class LimitsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetCodePage(kDefaultCodePage); }

  void Start(std::vector<std::string> ASettings = {}) {
    // The sanitizer builds' reports about the client libraries' own doings (a Firebird
    // connection in RepliesHideServerPaths) are suppressed for the service, which inherits these.
    test::AddEnvOption("LSAN_OPTIONS",
                       "suppressions=" + std::string(VELMORA_SOURCE_DIR) +
                           "/tests/service/lsan-third-party.supp:print_suppressions=0");
    test::AddEnvOption("TSAN_OPTIONS", "suppressions=" + std::string(VELMORA_SOURCE_DIR) +
                                           "/tests/service/tsan-third-party.supp");
    FPort = test::FreePort();
    ASettings.push_back("Port=" + std::to_string(FPort));
    test::WriteSettings(FHome.Path(), ASettings);
    std::filesystem::create_directories(FHome / "Files");
    FSvc = std::make_unique<TServiceProcess>(FHome.Path());
    ASSERT_TRUE(FSvc->WaitReady()) << FSvc->Stderr();
  }
  std::unique_ptr<TWireClient> Client() {
    auto c = std::make_unique<TWireClient>(FPort);
    EXPECT_TRUE(c->Ok());
    EXPECT_TRUE(c->Greeting());
    return c;
  }
  void TearDown() override {
    if (FSvc) {
      EXPECT_EQ(FSvc->Stop(), 0);
      EXPECT_EQ(FSvc->Stderr(), "");
    }
  }
  long Rss() const { return StatusKB(FSvc->Pid(), "VmRSS"); }

  TTempDir FHome;
  int FPort = 0;
  std::unique_ptr<TServiceProcess> FSvc;
};

// G is streamed: the bytes of a file larger than one chunk (and not a multiple of it) arrive
// exactly, scrambled at their right positions, and the next request on the connection works.
TEST_F(LimitsTest, DownloadIsStreamedExactly) {
  Start();
  for (const std::size_t size : {std::size_t{1}, std::size_t{262144}, std::size_t{1048583}}) {
    SCOPED_TRACE(size);
    const std::string content = Pattern(size);
    test::WriteAll(FHome / "Files" / "big.bin", content);
    auto c = Client();
    const auto r = c->Call('G', "big.bin");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Code, 'G');
    EXPECT_EQ(r->Value, 0);
    EXPECT_TRUE(r->Text == content) << "content differs";
    const auto d = c->Call('D');
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Code, 'D');
  }
}

// Clients that ask for a large file and never read it pin no copy of it: the service's resident
// memory grows by far less than the files they asked for.
TEST_F(LimitsTest, StalledDownloadsPinNoFileCopies) {
  Start();
  constexpr std::size_t kSize = 32u << 20;
  constexpr int kClients = 10;  // 320 MiB asked for
  test::WriteAll(FHome / "Files" / "big.bin", Pattern(kSize));
  const long before = Rss();
  std::vector<std::unique_ptr<TWireClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Client());
    // A small receive buffer: the client really takes nothing.
    const int small = 4096;
    ::setsockopt(clients.back()->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(clients.back()->Send(Request('G', "big.bin")));
  }
  // Every download has started (logged before the first byte goes out).
  ASSERT_TRUE(
      WaitFor([&] { return Count(ReadLogs(FHome.Path()), " - GetFile(") >= kClients; }, 20000));
  std::this_thread::sleep_for(1s);
  const long grown = Rss() - before;
  EXPECT_LT(grown, 64 * 1024) << "resident memory grew by " << grown << " kB";
}

// With MaxMemory = 64 (MiB) a request that finds no room waits, then is refused with the memory
// error and its connection closed; the request holding the budget completes.
TEST_F(LimitsTest, MaxMemoryRefusesWhatDoesNotFit) {
  Start({"MaxMemory=64"});
  const std::string content = Pattern(40u << 20);
  const TWire a = PutRequest("a.bin", content);
  const TWire b = PutRequest("b.bin", content);

  // A sends all but its last byte: its buffer (40 MiB) stays charged.
  auto ca = Client();
  ASSERT_TRUE(ca->Send(TWire(a.begin(), a.end() - 1)));
  std::this_thread::sleep_for(500ms);
  // B does the same; its buffer cannot grow to 32 MiB next to A's 40 MiB.
  auto cb = Client();
  std::thread sender([&] { cb->Send(TWire(b.begin(), b.end() - 1)); });
  const auto rb = cb->ReadReply(30000);
  sender.join();
  ASSERT_TRUE(rb) << "B was not refused";
  EXPECT_EQ(rb->Code, 'E');
  EXPECT_EQ(rb->Value, -1);
  EXPECT_EQ(rb->Text, kMemoryError);
  EXPECT_TRUE(test::ClosedAfterDrain(cb->Fd(), 10000));

  // A finishes and is stored.
  ASSERT_TRUE(ca->Send(TWire(a.end() - 1, a.end())));
  const auto ra = ca->ReadReply(30000);
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->Code, 'P') << ra->Text;
  EXPECT_EQ(std::filesystem::file_size(FHome / "Files" / "a.bin"), content.size());
  EXPECT_FALSE(std::filesystem::exists(FHome / "Files" / "b.bin"));
}

// A reply the client does not drain for SendTimeOut seconds ends the connection (logged); the
// service goes on serving others.
TEST_F(LimitsTest, SendTimeOutClosesAStalledReader) {
  Start({"SendTimeOut=2"});
  test::WriteAll(FHome / "Files" / "big.bin", Pattern(16u << 20));
  auto c = Client();
  const int small = 4096;
  ::setsockopt(c->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(c->Send(Request('G', "big.bin")));
  EXPECT_TRUE(WaitFor([&] { return Count(ReadLogs(FHome.Path()), "Send time-out") >= 1; }, 20000))
      << ReadLogs(FHome.Path());
  EXPECT_TRUE(WaitFor([&] { return Count(ReadLogs(FHome.Path()), " Disconnected!") >= 1; }, 5000));
  auto other = Client();
  const auto d = other->Call('D');
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Code, 'D');
}

// A file name with CR LF cannot write a line of its own into the log, on success or failure.
TEST_F(LimitsTest, FileNamesCannotForgeLogLines) {
  Start();
  const std::string forged = "pub.txt\r\n2026-01-01 00:00:00 - FAKE LOG LINE";
  auto c = Client();
  const auto g1 = c->Call('G', forged);
  ASSERT_TRUE(g1);
  EXPECT_EQ(g1->Code, 'E');
  const auto p = c->Call('P', forged + "\x03" + "data");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Code, 'P') << p->Text;
  const auto g2 = c->Call('G', forged);
  ASSERT_TRUE(g2);
  EXPECT_EQ(g2->Code, 'G');
  EXPECT_EQ(g2->Text, "data");
  c.reset();
  EXPECT_EQ(FSvc->Stop(), 0);
  const std::string log = ReadLogs(FHome.Path());
  FSvc.reset();
  EXPECT_EQ(log.find("\r\n2026-01-01 00:00:00 - FAKE"), std::string::npos) << log;
  EXPECT_EQ(Count(log, "pub.txt\\r\\n2026-01-01 00:00:00 - FAKE LOG LINE"), 3) << log;
}

// A connect-and-reset storm without any request leaves a few lines and a summary, not a line
// block per connection.
TEST_F(LimitsTest, ConnectResetStormIsRateLimited) {
  Start();
  constexpr int kStorm = 300;
  for (int i = 0; i < kStorm; ++i) {
    TWireClient c(FPort);
    ASSERT_TRUE(c.Ok());
    ASSERT_TRUE(c.Greeting());
    c.Reset();
  }
  // Every connection has ended (the storm's last ones are still being closed).
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(FSvc->Stop(), 0);
  const std::string log = ReadLogs(FHome.Path());
  FSvc.reset();
  EXPECT_LE(Count(log, " - 127.0.0.1 Connected!\r\n"), 10);
  EXPECT_LE(Count(log, "IdTCPSvrException"), 20);
  EXPECT_NE(log.find("127.0.0.1 Connected! - " + std::to_string(kStorm - 10) +
                     " similar entries suppressed"),
            std::string::npos)
      << log;
  EXPECT_LT(log.size(), 16u * 1024) << log;
}

// Uploads: the longest names a folder allows can be stored (the temporary name is short), no
// temporary file stays next to the upload, and temporaries a crash left are removed at start
// (names that merely look alike are kept).
TEST_F(LimitsTest, UploadTemporaries) {
  std::filesystem::create_directories(FHome / "Files" / "sub");
  const std::vector<std::string> stale{".vlupAb3dE9", "sub/.vlupzzzzzz"};
  const std::vector<std::string> kept{".vlupAb3dE", "x.vlupAb3dE9", "report.txt.Ab3dE9",
                                      ".vlupAb3d-9"};
  for (const auto& n : stale) test::WriteAll(FHome / "Files" / n, "left by a crash");
  for (const auto& n : kept) test::WriteAll(FHome / "Files" / n, "a user's file");
  Start();
  for (const auto& n : stale) EXPECT_FALSE(std::filesystem::exists(FHome / "Files" / n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(std::filesystem::exists(FHome / "Files" / n)) << n;
  EXPECT_EQ(Count(ReadLogs(FHome.Path()), "temporary file left by a crash"), 2);

  auto c = Client();
  for (const std::size_t length : {249u, 254u, 255u}) {
    const std::string name(length, 'n');
    const auto p = c->Call('P', name + "\x03" + "long name");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Code, 'P') << length << ": " << p->Text;
    const auto g = c->Call('G', name);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->Text, "long name");
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(FHome / "Files"))
    EXPECT_FALSE(IsTempFileName(e.path().filename().string())) << e.path();
}

// No reply shows where the service keeps its files: failed uploads, and connections whose
// database file is missing (the database's own message names the file), on every backend that
// takes a file. The log still has the full paths.
TEST_F(LimitsTest, RepliesHideServerPaths) {
  std::filesystem::create_directories(FHome / "Files" / "sub");
  const std::string home = FHome.Path().string();
  const std::string missing = home + "/db/missing.fdb";
  std::vector<TVLDBParam> rows;
  auto row = [&](const char* AID, const char* AProvider, const std::string& ADatabase,
                 const std::string& AServer = {}, int APort = 0) {
    TVLDBParam p;
    p.ConnectionID = AID;
    p.ProviderName = AProvider;
    p.Database = ADatabase;
    p.Server = AServer;
    p.Port = APort;
    p.UserName = test::FbUser();
    p.Password = test::FbPassword();
    rows.push_back(p);
  };
  row("SQLITE", "SQLite", home + "/db/missing.db");
  row("ADO", "ADO", "Driver=SQLite3;Database=" + home + "/db/missing-ado.db;NoCreat=1;");
  const bool firebird = test::Listening(test::FirebirdPort());
  if (firebird) {
    row("FB", "InterBase", missing, "127.0.0.1", test::FirebirdPort());
    row("IBX", "IBX", missing, "127.0.0.1/" + std::to_string(test::FirebirdPort()));
  }
  SaveConnList(FHome / "Velmora3.dat", rows);
  Start();
  struct Case {
    std::uint8_t cmd;
    std::string payload;
  };
  std::vector<Case> cases = {
      {'P', std::string("\x03") + "data"},  // the folder itself
      {'P',
       "sub\x03"
       "data"},  // a folder
      {'P',
       "no/such/deep/a.txt\x03"
       "data"},  // parents missing
      {'P',
       "sub/\x03"
       "data"},      // a name ending in a folder separator
      {'G', "sub"},  // a folder
      {'S', "SQLITE\x03"},
      {'S', "ADO\x03"},
  };
  if (firebird) cases.insert(cases.end(), {{'S', "FB\x03"}, {'S', "IBX\x03"}});
  std::error_code ec;
  const std::string real = std::filesystem::weakly_canonical(FHome.Path(), ec).string();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, static_cast<char>(c.cmd)) + " " + c.payload);
    auto client = Client();
    const auto r = client->Call(c.cmd, c.payload);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Code, 'E');
    EXPECT_EQ(r->Text.find(home), std::string::npos) << r->Text;
    EXPECT_EQ(r->Text.find(real), std::string::npos) << r->Text;
  }
  EXPECT_NE(ReadLogs(FHome.Path()).find(home + "/Files/"), std::string::npos);
}

// MaxConnPerIP = 2: a third connection from the same address is closed at once without a byte;
// another address still gets in, and a slot freed by a client is taken again.
TEST_F(LimitsTest, MaxConnPerIP) {
  Start({"MaxConnPerIP=2"});
  auto a = Client();
  auto b = Client();
  {
    TWireClient c(FPort);
    ASSERT_TRUE(c.Ok());
    EXPECT_EQ(test::Probe(c.Fd(), 2000), "eof");
  }
  TWireClient v6(FPort, "::1");
  if (v6.Ok()) {
    EXPECT_TRUE(v6.Greeting());
  }
  a.reset();
  // The slot is free once the connection has had its last event, which comes a moment after its
  // "Disconnected!" line: a connect until then is still refused.
  std::unique_ptr<TWireClient> again;
  ASSERT_TRUE(WaitFor(
      [&] {
        again = std::make_unique<TWireClient>(FPort);
        return again->Ok() && again->Greeting();
      },
      10000));
  const auto d = again->Call('D');
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Code, 'D');
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers keep freed memory on purpose
#else
constexpr bool kSanitized = false;
#endif

// Memory goes back to the system after large replies, and a large statement is not copied over
// and over on its way to the database: resident memory settles near its idle size after bursts
// of large results, and one 64 MB statement raises the peak by about twice its size at most.
TEST_F(LimitsTest, MemorySettlesAfterLargeRequests) {
  if (kSanitized) GTEST_SKIP() << "resident memory is the sanitizer's under this build";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((FHome / "big.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE big (id INTEGER PRIMARY KEY, note TEXT);"
                           "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                           "WHERE x < 100000) INSERT INTO big SELECT x, printf('%.80c', 'n') || x "
                           "FROM c;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    TVLDBParam p;
    p.ConnectionID = "BIG";
    p.ProviderName = "SQLite";
    p.Database = (FHome / "big.db").string();
    SaveConnList(FHome / "Velmora3.dat", {p});
  }
  Start({"LoginCheck=0"});
  auto selected = [&] {
    auto c = Client();
    const auto s = c->Call('S', "BIG\x03");
    EXPECT_TRUE(s && s->Code == 'S');
    return c;
  };
  {
    auto c = selected();
    ASSERT_EQ(c->Call('O', OpenPayload("SELECT * FROM big WHERE id = 1"))->Code, 'O');
  }
  std::this_thread::sleep_for(300ms);
  const long idle = Rss();

  // One statement of 64 MB, mostly a comment (SQLite keeps one copy of the text itself).
  {
    std::string sql = "SELECT 1 AS n /* ";
    sql.append((64u << 20) - sql.size() - 3, 'x');
    sql += " */";
    auto c = selected();
    const auto r = c->Call('O', OpenPayload(sql));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Code, 'O') << r->Text;
    const long peak = StatusKB(FSvc->Pid(), "VmHWM");
    EXPECT_LT(peak - idle, 64 * 1024 * 21 / 10)
        << "peak " << peak << " kB, idle " << idle << " kB, for a statement of 65536 kB";
  }

  for (int burst = 0; burst < 3; ++burst) {
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i)
      clients.emplace_back([&] {
        auto c = selected();
        const auto r = c->Call('O', OpenPayload("SELECT * FROM big"));
        EXPECT_TRUE(r && r->Code == 'O' && r->Value == 100000);
      });
    for (auto& t : clients) t.join();
  }
  std::this_thread::sleep_for(500ms);
  const long settled = Rss();
  EXPECT_LT(settled, 2 * idle) << "idle " << idle << " kB, settled " << settled << " kB";
}

// The limit settings: defaults, values, and what out-of-range values fall back to.
TEST(LimitSettings, ReadFromSection) {
  struct Case {
    std::vector<std::string> lines;
    std::uint64_t maxMemory;  // 0: the machine default
    int sendTimeOut, queryTimeOut, maxConnPerIP;
  };
  const Case cases[] = {
      {{}, 0, 60, 0, 0},
      {{"MaxMemory=512", "SendTimeOut=5", "QueryTimeOut=30", "MaxConnPerIP=8"},
       512ull << 20,
       5,
       30,
       8},
      {{"MaxMemory=0", "SendTimeOut=0", "QueryTimeOut=0", "MaxConnPerIP=0"}, 0, 0, 0, 0},
      {{"MaxMemory=-3", "SendTimeOut=-1", "QueryTimeOut=-1", "MaxConnPerIP=-1"}, 0, 60, 0, -1},
      {{"maxmemory = 0x10", "sendtimeout = $10", "querytimeout = x", "maxconnperip=$a"},
       16ull << 20,
       16,
       0,
       10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.empty() ? "(none)" : c.lines.front());
    TTempDir home;
    test::WriteSettings(home.Path(), c.lines);
    TVelmoraDBMiddleware3 svc(home.Path());
    svc.LoadSettings();
    EXPECT_EQ(svc.u_MaxMemory, c.maxMemory ? c.maxMemory : DefaultMaxMemory());
    EXPECT_EQ(svc.u_SendTimeOut, c.sendTimeOut);
    EXPECT_EQ(svc.u_QueryTimeOut, c.queryTimeOut);
    EXPECT_EQ(svc.IdTCPSvr.MaxConnectionsPerIP, c.maxConnPerIP);
  }
  EXPECT_GE(DefaultMaxMemory(), 256ull << 20);

  // A settings file with CR line ends is read key by key, not as one line.
  TTempDir home;
  test::WriteAll(home / "Velmora3.ini", "[Setup]\rPort=11001\rMaxConn=7\rMaxMemory=99\r");
  TVelmoraDBMiddleware3 svc(home.Path());
  svc.LoadSettings();
  EXPECT_EQ(svc.IdTCPSvr.DefaultPort, 11001);
  EXPECT_EQ(svc.IdTCPSvr.MaxConnections, 7);
  EXPECT_EQ(svc.u_MaxMemory, 99ull << 20);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

bool MayWait() noexcept {
  return true;
}
bool MayNotWait() noexcept {
  return false;
}

// A data packet's charge: free below the threshold, charged as it grows, given back at Done;
// refused at once when it can never fit (larger than the budget) or when the caller may not wait
// (an I/O thread); refused after the wait when others hold the room, and granted when they give
// it back meanwhile.
TEST(PacketCharge, GrowsWithinTheBudgetAndRefusesWhatDoesNotFit) {
  constexpr std::uint64_t kMiB = 1 << 20;
  TVLMemoryBudget budget(8 * kMiB);
  TVLPacketCharge packet;
  packet.Attach(budget, 64 * 1024, 300ms, &MayWait, "no room");

  packet.Grow(64 * 1024);
  EXPECT_EQ(budget.InUse(), 0u);
  packet.Grow(3 * kMiB);
  packet.Grow(2 * kMiB);  // a smaller total keeps what is charged
  EXPECT_EQ(budget.InUse(), 3 * kMiB);
  packet.Done();
  EXPECT_EQ(budget.InUse(), 0u);

  struct TCase {
    const char* Name;
    std::uint64_t Held;  // charged by another buffer meanwhile
    std::size_t Total;
    bool (*Wait)() noexcept;
    bool Refused;
    bool Waited;
  };
  const TCase cases[] = {
      {"fits", 4 * kMiB, 4 * kMiB, &MayWait, false, false},
      {"larger than the budget", 0, 8 * kMiB + 1, &MayWait, true, false},
      {"others hold the room", 6 * kMiB, 4 * kMiB, &MayWait, true, true},
      {"no waiting on an I/O thread", 6 * kMiB, 4 * kMiB, &MayNotWait, true, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TVLMemoryCharge other(budget);
    ASSERT_TRUE(other.GrowTo(c.Held, 0ms));
    TVLPacketCharge p;
    p.Attach(budget, 64 * 1024, 300ms, c.Wait, "no room");
    const auto start = std::chrono::steady_clock::now();
    bool refused = false;
    try {
      p.Grow(c.Total);
    } catch (const TVLError& e) {
      refused = true;
      EXPECT_STREQ(e.what(), "no room");
      EXPECT_EQ(e.ErrorNo(), -1);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(refused, c.Refused);
    EXPECT_EQ(took >= 300ms, c.Waited);
    EXPECT_EQ(budget.InUse(), c.Held + (refused ? 0 : c.Total));
    p.Done();
    EXPECT_EQ(budget.InUse(), c.Held);
  }

  // Room given back during the wait is taken.
  TVLMemoryCharge other(budget);
  ASSERT_TRUE(other.GrowTo(6 * kMiB, 0ms));
  TVLPacketCharge p;
  p.Attach(budget, 64 * 1024, 10s, &MayWait, "no room");
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    other.Reset();
  });
  EXPECT_NO_THROW(p.Grow(4 * kMiB));
  release.join();
  EXPECT_EQ(budget.InUse(), 4 * kMiB);
}

}  // namespace
}  // namespace velmora
