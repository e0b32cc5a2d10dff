// The service module's settings, read in-process from a temporary home folder.
#include <gtest/gtest.h>

#include "common/codepage.h"
#include "common/connlist.h"
#include "service/vlsvc.h"
#include "tests/support/service.h"

namespace velmora {
namespace {

using test::TTempDir;
using test::WriteSettings;

TEST(ServiceSettings, DefaultsWithoutSettingsFile) {
  TTempDir home;
  TVelmoraDBMiddleware3 svc(home.Path());
  svc.LoadSettings();
  const std::string path = home.Path().string() + "/";
  EXPECT_EQ(svc.u_Path, path);
  EXPECT_EQ(svc.IdTCPSvr.DefaultPort, 15432);
  EXPECT_EQ(svc.IdTCPSvr.MaxConnections, 300);
  EXPECT_EQ(svc.IdTCPSvr.ListenQueue, 64);
  EXPECT_EQ(svc.u_KillTime, 10);
  EXPECT_EQ(svc.u_PublicFolder, path + "Files/");
  EXPECT_EQ(svc.u_PrivateFolder, path + "Files/");
  EXPECT_TRUE(svc.u_MultiAccess);
  EXPECT_TRUE(svc.u_LoinCheck);
  EXPECT_FALSE(svc.u_TestMode);
  EXPECT_FALSE(svc.u_TestModeCMD);
  EXPECT_EQ(svc.u_CodePage, "CP949");
  EXPECT_EQ(svc.u_MaxFrameSize, 256LL * 1024 * 1024);
  EXPECT_EQ(svc.KillTimer.Interval(), std::chrono::milliseconds(60000));
}

// A settings file that exists but cannot be read is logged; every key takes its default.
TEST(ServiceSettings, UnreadableSettingsFileGivesDefaults) {
  TTempDir home;
  std::filesystem::create_directory(home / "Velmora3.ini");
  TVelmoraDBMiddleware3 svc(home.Path());
  svc.u_Logs = std::make_unique<TTallyLog>(home.Path(), "Velmora3");
  EXPECT_NO_THROW(svc.LoadSettings());
  EXPECT_EQ(svc.IdTCPSvr.DefaultPort, 15432);
  EXPECT_EQ(svc.IdTCPSvr.MaxConnections, 300);
  EXPECT_TRUE(svc.u_LoinCheck);
  const std::string log = test::ReadAll(svc.u_Logs->FileName());
  EXPECT_NE(log.find(" - Settings Error!\r\n# ---"), std::string::npos) << log;
  EXPECT_NE(log.find("Velmora3.ini"), std::string::npos) << log;
  svc.u_Logs.reset();
}

// Each row: the settings lines and what the module makes of them.
TEST(ServiceSettings, ValuesAndFolders) {
  TTempDir home;
  const std::string path = home.Path().string() + "/";
  struct Case {
    std::vector<std::string> lines;
    int port, maxConn, killTime;
    std::string pub, priv;
    bool multi, login, test, testCmd;
    std::string codePage;
    std::int64_t maxFrame;
  } cases[] = {
      {{"Port=0x2AF9", "MaxConn=$10", "KillTime=-3"},
       11001,
       16,
       -3,
       path + "Files/",
       path + "Files/",
       true,
       true,
       false,
       false,
       "CP949",
       256LL << 20},
      // Separators: one added where missing, none doubled; an empty value means the default
      // folder; a relative value lives below the program folder.
      {{"PublicFolder=/srv/share", "PrivateFolder=/srv/private/"},
       15432,
       300,
       10,
       "/srv/share/",
       "/srv/private/",
       true,
       true,
       false,
       false,
       "CP949",
       256LL << 20},
      {{"PublicFolder=", "PrivateFolder=data"},
       15432,
       300,
       10,
       path + "Files/",
       path + "data/",
       true,
       true,
       false,
       false,
       "CP949",
       256LL << 20},
      // Booleans are integers; a non-number gives the default.
      {{"MultiAccess=yes", "LoginCheck=2", "TestMode=1", "TestMode_CMD=7"},
       15432,
       300,
       10,
       path + "Files/",
       path + "Files/",
       true,
       true,
       true,
       true,
       "CP949",
       256LL << 20},
      {{"MultiAccess=0", "LoginCheck=0", "TestMode=0", "Port=abc", "MaxConn=0"},
       15432,
       0,
       10,
       path + "Files/",
       path + "Files/",
       false,
       false,
       false,
       false,
       "CP949",
       256LL << 20},
      {{"CodePage=UTF-8", "MaxFrameSize=1024"},
       15432,
       300,
       10,
       path + "Files/",
       path + "Files/",
       true,
       true,
       false,
       false,
       "UTF-8",
       1024},
      {{"CodePage=", "MaxFrameSize=-5"},
       15432,
       300,
       10,
       path + "Files/",
       path + "Files/",
       true,
       true,
       false,
       false,
       "CP949",
       256LL << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.front());
    WriteSettings(home.Path(), c.lines);
    TVelmoraDBMiddleware3 svc(home.Path());
    svc.LoadSettings();
    EXPECT_EQ(svc.IdTCPSvr.DefaultPort, c.port);
    EXPECT_EQ(svc.IdTCPSvr.MaxConnections, c.maxConn);
    EXPECT_EQ(svc.u_KillTime, c.killTime);
    EXPECT_EQ(svc.u_PublicFolder, c.pub);
    EXPECT_EQ(svc.u_PrivateFolder, c.priv);
    EXPECT_EQ(svc.u_MultiAccess, c.multi);
    EXPECT_EQ(svc.u_LoinCheck, c.login);
    EXPECT_EQ(svc.u_TestMode, c.test);
    EXPECT_EQ(svc.u_TestModeCMD, c.testCmd);
    EXPECT_EQ(svc.u_CodePage, c.codePage);
    EXPECT_EQ(svc.u_MaxFrameSize, c.maxFrame);
  }
}

// Start and stop in-process: the server listens, the stop empties the list and closes the log;
// an unknown code page fails the start before anything listens.
TEST(ServiceSettings, StartStopInProcess) {
  TTempDir home;
  const int port = test::FreePort();
  WriteSettings(home.Path(), {"Port=" + std::to_string(port), "CodePage=NO-SUCH-CODEPAGE"});
  {
    TVelmoraDBMiddleware3 svc(home.Path());
    EXPECT_THROW(svc.ServiceStart(), TVLError);
    EXPECT_FALSE(svc.Running());
    EXPECT_FALSE(svc.IdTCPSvr.Active());
    EXPECT_EQ(svc.u_Logs, nullptr);
  }
  WriteSettings(home.Path(), {"Port=" + std::to_string(port)});
  TVelmoraDBMiddleware3 svc(home.Path());
  svc.ServiceStart();
  EXPECT_TRUE(svc.Running());
  EXPECT_TRUE(svc.KillTimer.Enabled());
  const int fd = test::Connect(port);
  EXPECT_GE(fd, 0);
  EXPECT_TRUE(svc.ServiceStop());
  EXPECT_TRUE(test::ClosedAfterDrain(fd, 5000));
  ::close(fd);
  EXPECT_FALSE(svc.KillTimer.Enabled());
  EXPECT_EQ(svc.u_Logs, nullptr);
  EXPECT_TRUE(svc.u_DBParams.empty());
  // A stop followed by a start reads the files again.
  WriteSettings(home.Path(), {"Port=" + std::to_string(port), "KillTime=3"});
  svc.ServiceStart();
  EXPECT_EQ(svc.u_KillTime, 3);
  svc.ServiceStop();
  SetCodePage("CP949");
}

// The connection list: rows in file order, the last row matching Default wins, IndexOfConnID
// finds the first exact (case-sensitive) match.
TEST(ServiceSettings, ConnectionListAndDefault) {
  TTempDir home;
  const int port = test::FreePort();
  auto row = [](const char* AID, const char* ADatabase) {
    TVLDBParam p;
    p.ConnectionID = AID;
    p.ProviderName = "SQLite";
    p.Database = ADatabase;
    p.UseUnicode = true;
    p.Port = 5;
    return p;
  };
  const TVLConnRows rows = {row("A", "a.db"), row("B", "b1.db"), row("B", "b2.db"),
                            row("Main", std::string(200, 'd').c_str())};
  SaveConnList(home / "Velmora3.dat", rows);

  struct Case {
    const char* defaultID;
    std::int32_t want;
  } cases[] = {{"B", 2}, {"A", 0}, {"Main", 3}, {"main", 0}, {"", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.defaultID);
    WriteSettings(home.Path(),
                  {"Port=" + std::to_string(port), std::string("Default=") + c.defaultID});
    TVelmoraDBMiddleware3 svc(home.Path());
    svc.ServiceStart();
    EXPECT_EQ(svc.u_Default, c.want);
    // Every row is taken as stored, a Database value longer than 120 bytes included.
    EXPECT_EQ(svc.u_DBParams, rows);
    EXPECT_EQ(svc.IndexOfConnID("B"), 1);
    EXPECT_EQ(svc.IndexOfConnID("Main"), 3);
    EXPECT_EQ(svc.IndexOfConnID("main"), -1);
    EXPECT_EQ(svc.IndexOfConnID("B "), -1);
    EXPECT_EQ(svc.IndexOfConnID(""), -1);
    svc.ServiceStop();
    EXPECT_TRUE(svc.u_DBParams.empty());
    EXPECT_EQ(svc.IndexOfConnID("A"), -1);
  }
}

}  // namespace
}  // namespace velmora
