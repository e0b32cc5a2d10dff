// velmora3-admin service start | stop | status as real processes, with the pid-file controller
// running the real velmora3 on a temporary home folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/net.h"

// posix_spawn takes the environment explicitly, so the child gets this process's variables through
// environ.
extern char** environ;

namespace velmora {
namespace {

using test::FreeServicePort;
using test::ReadAll;
using test::TTempDir;

// Exit stays -1 both when spawning fails and when the child was killed by a signal.
struct TResult {
  int Exit = -1;
  std::string Out, Err;
};

TResult Admin(const std::filesystem::path& AHome, std::vector<std::string> AArgs) {
  const std::string exe = std::string(VELMORA_BIN_DIR) + "/velmora3-admin";
  // The executable path itself becomes argv[0].
  AArgs.insert(AArgs.begin(), {exe, "--home", AHome.string()});
  TTempDir io;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input is /dev/null, so anything the program reads from it hits end of file at once.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (io / "out").c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (io / "err").c_str(), O_WRONLY | O_CREAT, 0600);
  std::vector<char*> argv;
  // AArgs is a local copy, so data() gives writable buffers that live until the spawn has
  // happened.
  for (auto& a : AArgs) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The pid-file controller also where systemd runs.
  setenv("VELMORA_SERVICE_CONTROL", "pidfile", 1);
  TResult r;
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  r.Out = ReadAll(io / "out");
  r.Err = ReadAll(io / "err");
  return r;
}

// Polls up to 250 times at 20 ms, about 5 seconds, before reporting that no one listens.
bool Connects(int APort) {
  for (int i = 0; i < 250; ++i) {
    if (test::CanConnect(APort)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(AdminService, StartStatusStop) {
  TTempDir home;
  // Whatever fails, no service is left running.
  struct TStopAtEnd {
    const std::filesystem::path& Home;
    // Declared after home, so it is destroyed first and stops the service while the folder still
    // exists, also after a failed ASSERT.
    ~TStopAtEnd() { Admin(Home, {"service", "stop"}); }
  } stopAtEnd{home.Path()};
  const int port = FreeServicePort();
  ASSERT_EQ(Admin(home.Path(), {"set", "Port", std::to_string(port)}).Exit, 0);

  TResult r = Admin(home.Path(), {"service", "status"});
  // Status reports a stopped service with exit 3, and stop on a stopped service fails with exit 1.
  EXPECT_EQ(r.Exit, 3);
  EXPECT_EQ(r.Out, "stopped (pid file)\n");
  r = Admin(home.Path(), {"service", "stop"});
  EXPECT_EQ(r.Exit, 1);
  EXPECT_EQ(r.Err, "velmora3-admin: The service is not running\n");

  r = Admin(home.Path(), {"service", "start"});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  // start returns only after the service has reported its listening port.
  EXPECT_EQ(r.Out, "start requested\nlistening on port " + std::to_string(port) + "\n");
  EXPECT_TRUE(Connects(port));
  r = Admin(home.Path(), {"service", "status"});
  EXPECT_EQ(r.Exit, 0);
  const std::string pid = ReadAll(home / "velmora3.pid");
  // The pid file's content ends with a line break, so "port:" follows it directly.
  EXPECT_EQ(r.Out.substr(0, r.Out.find("uptime: ")),
            "running (pid file)\npid: " + pid + "port: " + std::to_string(port) + "\n");
  // The uptime must still be under ten seconds.
  EXPECT_NE(r.Out.find("uptime: 00:00:0"), std::string::npos) << r.Out;
  r = Admin(home.Path(), {"service", "start"});
  EXPECT_EQ(r.Exit, 1);
  EXPECT_EQ(r.Err, "velmora3-admin: The service is already running\n");

  r = Admin(home.Path(), {"service", "stop"});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(r.Out, "stop requested\n");
  EXPECT_EQ(Admin(home.Path(), {"service", "status"}).Exit, 3);
  EXPECT_FALSE(std::filesystem::exists(home / "velmora3.pid"));
  std::string log;
  for (const auto& e : std::filesystem::directory_iterator(home / "Log")) log += ReadAll(e.path());
  EXPECT_NE(log.find("The Service Started!"), std::string::npos);
  EXPECT_NE(log.find("The Service Stopped!"), std::string::npos);

  // A missing subcommand and an unknown one are both usage errors.
  EXPECT_EQ(Admin(home.Path(), {"service"}).Exit, 2);
  EXPECT_EQ(Admin(home.Path(), {"service", "restart"}).Exit, 2);
}

TEST(AdminService, FailedStartsSayWhy) {
  TTempDir home;
  // Port 0 is refused before anything runs.
  test::WriteAll(home / "Velmora3.ini", "[Setup]\nPort=0\n");
  TResult r = Admin(home.Path(), {"service", "start"});
  EXPECT_EQ(r.Exit, 1);
  EXPECT_NE(r.Err.find("needs a port from 1 to 65535"), std::string::npos) << r.Err;
  EXPECT_FALSE(std::filesystem::exists(home / "velmora3.pid"));
  // A port another program holds: the service's own reason.
  int busyPort = 0;
  // The socket stays open through the start attempt and is closed only after it.
  const int fd = test::ListenOnFreePort(busyPort);
  ASSERT_EQ(Admin(home.Path(), {"set", "Port", std::to_string(busyPort)}).Exit, 0);
  r = Admin(home.Path(), {"service", "start"});
  ::close(fd);
  EXPECT_EQ(r.Exit, 1);
  // The program relays the service's own first words of failure after its own prefix.
  EXPECT_NE(r.Err.find("velmora3-admin: The service ended right after its start: velmora3: the "
                       "service could not start"),
            std::string::npos)
      << r.Err;
}

TEST(AdminService, ClientsLogAndConnectionTest) {
  TTempDir home;
  struct TStopAtEnd {
    const std::filesystem::path& Home;
    ~TStopAtEnd() { Admin(Home, {"service", "stop"}); }
  } stopAtEnd{home.Path()};
  const int port = FreeServicePort();
  ASSERT_EQ(Admin(home.Path(), {"set", "Port", std::to_string(port)}).Exit, 0);
  // The service answers the client list only after a login unless the login check is off.
  ASSERT_EQ(Admin(home.Path(), {"set", "LoginCheck", "0"}).Exit, 0);
  // An empty file is opened as a database with no tables.
  test::WriteAll(home / "lite.db", "");  // an empty SQLite database
  ASSERT_EQ(Admin(home.Path(), {"conn", "add", "--id", "LITE", "--provider", "SQLite", "--database",
                                (home / "lite.db").string()})
                .Exit,
            0);
  // Nothing listens on port 1, so testing this connection fails.
  ASSERT_EQ(Admin(home.Path(), {"conn", "add", "--id", "PG", "--provider", "PostgreSQL", "--server",
                                "127.0.0.1", "--port", "1", "--database", "none"})
                .Exit,
            0);
  // Not running: the client list cannot be had.
  TResult r = Admin(home.Path(), {"clients"});
  // Without a running service, clients fails with exit 1.
  EXPECT_EQ(r.Exit, 1);
  ASSERT_EQ(Admin(home.Path(), {"service", "start"}).Exit, 0);
  r = Admin(home.Path(), {"clients"});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(r.Out.substr(0, r.Out.find('\n')), "IP\tConnTime\tGroupID\tUserID");
  EXPECT_NE(r.Out.find("\n127.0.0.1\t"), std::string::npos);
  // The admin's own query is the one client counted.
  EXPECT_NE(r.Out.find("(1 connected, this query included)"), std::string::npos);
  r = Admin(home.Path(), {"log"});
  EXPECT_EQ(r.Exit, 0);
  EXPECT_NE(r.Out.find("The Service Started!"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("UserList"), std::string::npos);
  // The log is printed with carriage returns removed.
  EXPECT_EQ(r.Out.find('\r'), std::string::npos);

  struct TCase {
    const char* Id;
    int Exit;
    const char* Text;
  };
  for (const TCase& c : {TCase{"LITE", 0, "OK: connection 'LITE' (SQLite) connected\n"},
                         TCase{"PG", 1, "velmora3-admin: Connection 'PG' failed: "},
                         TCase{"NONE", 1, "velmora3-admin: No connection has the ID 'NONE'"}}) {
    r = Admin(home.Path(), {"conn", "test", c.Id});
    EXPECT_EQ(r.Exit, c.Exit) << c.Id;
    // rfind with position 0 tests for a prefix, so the text after "failed: " may vary.
    EXPECT_EQ((c.Exit == 0 ? r.Out : r.Err).rfind(c.Text, 0), 0u) << r.Out << r.Err;
  }
}

}  // namespace
}  // namespace velmora
