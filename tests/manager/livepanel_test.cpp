// The live panel against the real velmora3 with its metrics endpoint: the URL from the settings
// file, points on the charts after scrapes, the state in the status line; without MetricsPort the
// panel says so. With VELMORA_SCREENSHOT_DIR set the panel is saved there as manager-live.png.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QLabel>
#include <cstdlib>

#include "manager/livepanel.h"
#include "qthelpers.h"
#include "tests/support/net.h"

// Declared by hand so the service started below inherits this process's environment.
extern char** environ;

namespace velmora {
namespace {

using test::Connect;
using test::FreePort;

TEST(LivePanel, ChartsFromTheServiceMetrics) {
  test::TTempDir home;
  // One port takes client connections, the other serves the metrics endpoint.
  const int port = FreePort(), metricsPort = FreePort();
  test::WriteAll(home.Path() / "Velmora3.ini", "[Setup]\nPort=" + std::to_string(port) +
                                                   "\nMetricsPort=" + std::to_string(metricsPort) +
                                                   "\n");
  std::string exe = std::string(VELMORA_BIN_DIR) + "/velmora3", opt = "--home",
              dir = home.Path().string();
  char* argv[] = {exe.data(), opt.data(), dir.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  std::vector<int> sessions;
  // Connects until the service accepts, for up to 10 s; the first connection that succeeds is kept
  // as a session.
  ASSERT_TRUE(test::WaitFor(
      [&] {
        const int fd = Connect(port);
        if (fd >= 0) sessions.push_back(fd);
        return fd >= 0;
      },
      10000));
  // Four more connections make five open sessions, the count the status line must report.
  for (int i = 0; i < 4; ++i) sessions.push_back(Connect(port));

  TVLLivePanel panel(home.Path());
  EXPECT_EQ(panel.Url().toStdString(),
            "http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics");
  panel.show();
  // Two points need at least two scrapes of the endpoint.
  EXPECT_TRUE(test::WaitFor([&] { return panel.Points() >= 2; }, 15000))
      << panel.LStatus->text().toStdString();
  const std::string status = panel.LStatus->text().toStdString();
  EXPECT_NE(status.find("ready"), std::string::npos) << status;
  // The status must show the session label followed by 5, the number opened above.
  EXPECT_NE(status.find("세션 " + std::to_string(sessions.size())), std::string::npos) << status;
  if (const char* shots = std::getenv("VELMORA_SCREENSHOT_DIR"))
    panel.grab().save(QString::fromUtf8(shots) + "/manager-live.png");

  for (int fd : sessions) ::close(fd);
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // SIGTERM must end the service with exit code 0.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST(LivePanel, WithoutMetricsPort) {
  test::TTempDir home;
  test::WriteAll(home.Path() / "Velmora3.ini", "[Setup]\nPort=15432\n");
  TVLLivePanel panel(home.Path());
  // Without MetricsPort no URL is built, and the status line names the missing key.
  EXPECT_TRUE(panel.Url().isEmpty());
  EXPECT_NE(panel.LStatus->text().indexOf("MetricsPort"), -1);
}

}  // namespace
}  // namespace velmora
