// The service started as a real process in a temporary home folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "common/connlist.h"

#include "tests/support/service.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::Connect;
using test::Count;
using test::Probe;
using test::ReadLogs;
using test::TServiceProcess;
using test::TTempDir;
using test::WriteSettings;

// Bytes that are no connection list: an unscrambled text and a zero-byte file.
const std::string kNotAList = "[Setup]\nthis is not a connection list\n";

class ServiceTest : public ::testing::Test {
 protected:
  TTempDir FHome;
};

TEST_F(ServiceTest, TestModeLinesAndStopOnSigterm) {
  const int port = test::FreePort();
  WriteSettings(FHome.Path(), {"TestMode=1", "Port=" + std::to_string(port)});
  TServiceProcess svc(FHome.Path());
  ASSERT_TRUE(svc.WaitReady()) << svc.Stderr();
  const int fd = Connect(port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Probe(fd, 5000), "data");  // accepted: the greeting arrived
  char greeting[13];
  EXPECT_EQ(::recv(fd, greeting, sizeof greeting, MSG_WAITALL), 13);
  EXPECT_EQ(svc.Stop(SIGTERM), 0);
  EXPECT_NE(svc.Messages().find("STOPPING=1"), std::string::npos);
  EXPECT_TRUE(test::Closed(fd, 5000));  // the stop ended the connection
  ::close(fd);

  const std::string log = ReadLogs(FHome.Path());
  const std::string home = FHome.Path().string() + "/";
  // Without a connection list: the error entry, then the start, the four test-mode lines, the
  // stop; each line timestamped.
  const std::vector<std::string> expected = {
      "The Service Started!",           "Test... Local Path: " + home,
      "Test... Default ConnectionID: ", "Test... Port: " + std::to_string(port),
      "Test... Default KillTime: 10",   "127.0.0.1 Connected!",
      "127.0.0.1 Disconnected!",        "The Service Stopped!",
  };
  std::size_t pos = log.find(" - The Service Started!");
  ASSERT_NE(pos, std::string::npos) << log;
  pos -= 19;
  for (const auto& e : expected) {
    const auto end = log.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = log.substr(pos, end - pos);
    EXPECT_EQ(line.substr(19), " - " + e);
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[13], ':');
    pos = end + 2;
  }
  EXPECT_EQ(pos, log.size());
  EXPECT_EQ(svc.Stderr(), "");
}

TEST_F(ServiceTest, TestModeNamesTheDefaultConnection) {
  const int port = test::FreePort();
  TVLDBParam a, b;
  a.ConnectionID = "A";
  b.ConnectionID = "데모";
  a.ProviderName = b.ProviderName = "SQLite";
  SaveConnList(FHome / "Velmora3.dat", {a, b, a});
  WriteSettings(FHome.Path(), {"TestMode=1", "Default=데모", "Port=" + std::to_string(port)});
  TServiceProcess svc(FHome.Path());
  ASSERT_TRUE(svc.WaitReady()) << svc.Stderr();
  EXPECT_EQ(svc.Stop(), 0);
  const std::string log = ReadLogs(FHome.Path());
  EXPECT_EQ(Count(log, "ConnList Error!"), 0) << log;
  // The Korean ID in CP949 bytes.
  EXPECT_EQ(Count(log, " - Test... Default ConnectionID: \xB5\xA5\xB8\xF0\r\n"), 1) << log;
}

TEST_F(ServiceTest, SigintStopsToo) {
  const int port = test::FreePort();
  WriteSettings(FHome.Path(), {"Port=" + std::to_string(port)});
  TServiceProcess svc(FHome.Path());
  ASSERT_TRUE(svc.WaitReady()) << svc.Stderr();
  EXPECT_EQ(svc.Stop(SIGINT), 0);
  const std::string log = ReadLogs(FHome.Path());
  EXPECT_EQ(Count(log, "The Service Started!"), 1);
  EXPECT_EQ(Count(log, "The Service Stopped!"), 1);
  EXPECT_GT(log.find("The Service Stopped!"), log.find("The Service Started!"));
}

// The service's threads carry names that say what they do (top -H, ps -L, profilers): one I/O
// thread per core (at most 64), the workers, the watchdog, the reaper's timer, the request watch
// and the pools' housekeeping.
TEST_F(ServiceTest, ThreadsAreNamed) {
  const int port = test::FreePort();
  WriteSettings(FHome.Path(), {"Port=" + std::to_string(port)});
  TServiceProcess svc(FHome.Path());
  ASSERT_TRUE(svc.WaitReady()) << svc.Stderr();
  // Each thread names itself when it starts to run, which may be just after the service is
  // ready (under a sanitizer, a little later): the names are read until they are all there.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const int io = static_cast<int>(std::min(cores, 64u));
  const std::string tasks = "/proc/" + std::to_string(svc.Pid()) + "/task";
  std::map<std::string, int> names;
  const auto complete = [&] {
    return names["vl-io"] == io && names["vl-worker"] >= 1 && names["vl-watchdog"] == 1 &&
           names["vl-reqwatch"] == 1 && names["vl-pools"] == 1 && names["vl-timer"] >= 1;
  };
  for (int i = 0; i < 200; ++i) {
    names.clear();
    for (const auto& t : std::filesystem::directory_iterator(tasks)) {
      std::ifstream comm(t.path() / "comm");
      std::string name;
      std::getline(comm, name);
      ++names[name];
    }
    if (complete()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(names["vl-io"], io);
  EXPECT_GE(names["vl-worker"], 1);
  for (const char* one : {"vl-watchdog", "vl-reqwatch", "vl-pools"})
    EXPECT_EQ(names[one], 1) << one;
  EXPECT_GE(names["vl-timer"], 1);
  EXPECT_EQ(svc.Stop(), 0);
}

// Port=0x2AF9 is read as hexadecimal: the service listens on 11001.
TEST_F(ServiceTest, PortFromTheSettingsFile) {
  if (const int probe = Connect(11001); probe >= 0) {
    ::close(probe);
    GTEST_SKIP() << "port 11001 is taken on this machine";
  }
  WriteSettings(FHome.Path(), {"Port=0x2AF9", "TestMode=1"});
  TServiceProcess svc(FHome.Path());
  ASSERT_TRUE(svc.WaitReady()) << svc.Stderr();
  const int fd = Connect(11001);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(svc.Stop(), 0);
  EXPECT_EQ(Count(ReadLogs(FHome.Path()), " - Test... Port: 11001\r\n"), 1);
}

// A missing, empty or damaged connection list is logged and the service serves anyway.
TEST_F(ServiceTest, ConnListErrorStillStarts) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
  };
  // A valid list cut short, and one with a byte flipped in the middle.
  TVLDBParam p;
  p.ConnectionID = "Main";
  p.ProviderName = "SQLite";
  p.Database = "/srv/main.db";
  const TBytes good = EncodeConnList({p, p});
  const std::string whole(good.begin(), good.end());
  std::string flipped = whole;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x5A);
  const Case cases[] = {{"missing", std::nullopt},
                        {"zero bytes", ""},
                        {"not scrambled", kNotAList},
                        {"truncated", whole.substr(0, whole.size() - 3)},
                        {"damaged", flipped}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir home;
    const int port = test::FreePort();
    WriteSettings(home.Path(), {"Port=" + std::to_string(port)});
    if (c.content) test::WriteAll(home / "Velmora3.dat", *c.content);
    TServiceProcess svc(home.Path());
    ASSERT_TRUE(svc.WaitReady()) << svc.Stderr();
    const int fd = Connect(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Probe(fd, 5000), "data");  // the greeting
    EXPECT_EQ(svc.Stop(), 0);
    ::close(fd);
    const std::string log = ReadLogs(home.Path());
    // The entry carries the reason in its error block, before the start line.
    const auto err = log.find(" - ConnList Error!\r\n" + std::string("# ") + std::string(126, '-'));
    ASSERT_NE(err, std::string::npos) << log;
    EXPECT_LT(err, log.find("The Service Started!"));
    EXPECT_NE(log.find("Velmora3.dat", err), std::string::npos) << log;
    EXPECT_EQ(Count(log, "The Service Stopped!"), 1);
    // The file is never touched by the service.
    if (c.content) {
      EXPECT_EQ(test::ReadAll(home / "Velmora3.dat"), *c.content);
    }
  }
}

// A start that cannot listen fails: message on stderr, non-zero exit, no readiness, no
// "The Service Started!".
TEST_F(ServiceTest, FailedStarts) {
  const int busyPort = test::FreePort();
  const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(busyPort));
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);

  struct Case {
    std::string port;
    std::string message;
  } cases[] = {
      {std::to_string(busyPort), "Address already in use"},
      {"0", "Invalid port 0"},
      {"65536", "Invalid port 65536"},
      {"-1", "Invalid port -1"},
      {"0x7FFFFFFF", "Invalid port 2147483647"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    TTempDir home;
    WriteSettings(home.Path(), {"Port=" + c.port});
    TServiceProcess svc(home.Path());
    EXPECT_FALSE(svc.WaitReady());
    EXPECT_NE(svc.Wait(), 0);
    EXPECT_NE(svc.Stderr().find(c.message), std::string::npos) << svc.Stderr();
    EXPECT_EQ(svc.Messages().find("READY=1"), std::string::npos);
    const std::string log = ReadLogs(home.Path());
    EXPECT_EQ(log.find("The Service Started!"), std::string::npos) << log;
  }
  ::close(blocker);

  // A home folder that does not exist.
  TServiceProcess svc(FHome.Path() / "nowhere");
  EXPECT_NE(svc.Wait(), 0);
  EXPECT_NE(svc.Stderr().find("does not exist"), std::string::npos) << svc.Stderr();
}

// MaxConn with real sockets: over the limit a client gets EOF without any byte and nothing is
// logged; a freed place can be taken again; 0 means no limit.
TEST_F(ServiceTest, MaxConn) {
  const int port = test::FreePort();
  WriteSettings(FHome.Path(), {"MaxConn=2", "Port=" + std::to_string(port)});
  TServiceProcess svc(FHome.Path());
  ASSERT_TRUE(svc.WaitReady()) << svc.Stderr();
  const int a = Connect(port), b = Connect(port);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const int c = Connect(port);
  ASSERT_GE(c, 0);
  EXPECT_EQ(Probe(c, 5000), "eof");
  EXPECT_EQ(Probe(a, 5000), "data");  // the greeting
  EXPECT_EQ(Probe(b, 5000), "data");
  ::close(c);
  ::close(a);
  int d = -1;
  for (int i = 0; i < 100 && d < 0; ++i) {
    d = Connect(port);
    if (Probe(d, 1000) != "data") {
      ::close(d);
      d = -1;
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_GE(d, 0);
  EXPECT_EQ(svc.Stop(), 0);
  for (int fd : {b, d}) ::close(fd);
  const std::string log = ReadLogs(FHome.Path());
  const auto started = log.find(" - The Service Started!\r\n");
  ASSERT_NE(started, std::string::npos);
  // The refused clients left no trace: three accepted connections, three closes.
  EXPECT_EQ(Count(log, " - 127.0.0.1 Connected!\r\n"), 3);
  EXPECT_EQ(Count(log, " - 127.0.0.1 Disconnected!\r\n"), 3);

  TTempDir open;
  const int port2 = test::FreePort();
  WriteSettings(open.Path(), {"MaxConn=0", "Port=" + std::to_string(port2)});
  TServiceProcess svc2(open.Path());
  ASSERT_TRUE(svc2.WaitReady()) << svc2.Stderr();
  std::vector<int> many;
  for (int i = 0; i < 50; ++i) many.push_back(Connect(port2));
  for (int fd : many) EXPECT_EQ(Probe(fd, 5000), "data");  // each got its greeting
  EXPECT_EQ(svc2.Stop(), 0);
  for (int fd : many) ::close(fd);
}

}  // namespace
}  // namespace velmora
