// Installing and removing the systemd unit, into a temporary unit folder (systemctl is not run
// when the folder is forced), and the unit's text.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <tuple>

#include "common/error.h"
#include "service/host.h"
#include "service/unitfile.h"
#include "tests/support/service.h"

namespace velmora {
namespace {

using test::ReadAll;
using test::RunVelmora3;
using test::TTempDir;

TEST(ServiceHost, InstallAndUninstall) {
  TTempDir units, home;
  const std::string env = "VELMORA_UNIT_DIR=" + units.Path().string();
  const auto unit = units.Path() / "VelmoraDBMiddleware3.service";
  const std::string exe = std::filesystem::canonical(std::string(VELMORA_BIN_DIR) + "/velmora3");

  auto r = RunVelmora3({"--install", "--home", home.Path().string(), "--user", "root"}, {env},
                       units.Path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("installed"), std::string::npos);
  TVLUnitOptions expected;
  expected.Exe = exe;
  expected.Home = home.Path();
  expected.User = "root";
  EXPECT_EQ(ReadAll(unit), MakeUnitFile(expected));
  EXPECT_EQ(test::ModeOf(unit), 0644u);

  // The Windows spellings, any case, and silence.
  r = RunVelmora3({"/uninstall", "/SILENT"}, {env}, units.Path());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::filesystem::exists(unit));

  r = RunVelmora3({"/UNINSTALL"}, {env}, units.Path());
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("not installed"), std::string::npos) << r.err;

  r = RunVelmora3({"/INSTALL", "--silent", "--home", home.Path().string()}, {env}, units.Path());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::filesystem::exists(unit));
  r = RunVelmora3({"--uninstall"}, {env}, units.Path());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("removed"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(unit));
  // Nothing else is left in the folder.
  EXPECT_TRUE(std::filesystem::is_empty(units.Path()));

  r = RunVelmora3({"--install", "--uninstall"}, {env}, units.Path());
  EXPECT_NE(r.exitCode, 0);
  r = RunVelmora3({"--install"}, {"VELMORA_UNIT_DIR=" + (units.Path() / "missing").string()},
                  units.Path());
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("Cannot write"), std::string::npos) << r.err;
}

// The unit's text: what the service is, who runs it, and the hardening a reviewer expects.
TEST(ServiceUnit, Text) {
  TVLUnitOptions o;
  o.Exe = "/usr/bin/velmora3";
  o.Home = "/var/lib/velmora3";
  const std::string unit = MakeUnitFile(o);
  for (const char* line :
       {"[Unit]\nDescription=Velmora DB Middleware 3\n",
        "\nConditionPathExists=/var/lib/velmora3/Velmora3.dat\n",
        "\n[Service]\nType=notify\nExecStart=/usr/bin/velmora3 --home /var/lib/velmora3\n",
        "\nUser=velmora\n", "\nRestart=on-failure\n", "\nLimitNOFILE=1456\n",
        "\nNoNewPrivileges=yes\n", "\nCapabilityBoundingSet=\n", "\nProtectSystem=strict\n",
        "\nReadWritePaths=/var/lib/velmora3\n", "\nProtectHome=yes\n", "\nPrivateTmp=yes\n",
        "\nPrivateDevices=yes\n", "\nProtectKernelTunables=yes\n", "\nProtectKernelModules=yes\n",
        "\nProtectKernelLogs=yes\n", "\nRestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n",
        "\nSystemCallFilter=@system-service\n", "\n[Install]\nWantedBy=multi-user.target\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line << "\nin\n" << unit;
  }
}

TEST(ServiceUnit, FileLimitFollowsMaxConn) {
  struct TCase {
    std::int32_t MaxConn;
    std::uint64_t Limit;
  };
  for (const TCase& c : {TCase{300, 1456}, TCase{1, 260}, TCase{5000, 20256}, TCase{0, 65536},
                         TCase{-1, 65536}, TCase{2147483647, 1048576}}) {
    EXPECT_EQ(FileLimitFor(c.MaxConn), c.Limit) << c.MaxConn;
  }
}

// Paths with spaces, quotes, percent and dollar signs survive the unit file's own syntax;
// programs and folders under the users' home directories make ProtectHome read-only instead of
// hiding them.
TEST(ServiceUnit, PathsAndQuoting) {
  TVLUnitOptions o;
  o.Exe = "/opt/vel mora/velmora3";
  o.Home = "/srv/100%/a\"b$c";
  o.WritePaths = {"/srv/share one", "/srv/pub"};
  std::string unit = MakeUnitFile(o);
  EXPECT_NE(unit.find("ExecStart=\"/opt/vel mora/velmora3\" --home \"/srv/100%%/a\\\"b$$c\"\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("ReadWritePaths=\"/srv/100%%/a\\\"b$c\" \"-/srv/share one\" -/srv/pub\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("ConditionPathExists=/srv/100%%/a\"b$c/Velmora3.dat\n"), std::string::npos)
      << unit;
  EXPECT_NE(unit.find("ProtectHome=yes\n"), std::string::npos);

  for (const auto& [exe, home, share] :
       {std::tuple{"/home/kim/velmora3/build/bin/velmora3", "/srv/v", ""},
        std::tuple{"/usr/bin/velmora3", "/root/demo", ""},
        std::tuple{"/usr/bin/velmora3", "/srv/v", "/home/share"}}) {
    o.Exe = exe;
    o.Home = home;
    o.WritePaths.clear();
    if (*share) o.WritePaths.push_back(share);
    unit = MakeUnitFile(o);
    EXPECT_NE(unit.find("ProtectHome=read-only\n"), std::string::npos) << unit;
  }
}

// --install reads MaxConn and the file folders from the home's settings file.
TEST(ServiceUnit, OptionsFromTheSettingsFile) {
  TTempDir home, share;
  std::ofstream(home.Path() / "Velmora3.ini")
      << "[Setup]\nMaxConn=1000\nPublicFolder=" << share.Path().string()
      << "\nPrivateFolder=Private\n";
  TVLUnitOptions o = UnitOptionsFor("/usr/bin/velmora3", home.Path(), "root");
  EXPECT_EQ(o.User, "root");
  EXPECT_EQ(o.MaxConn, 1000);
  // Private/ lies below the home, which is writable already.
  EXPECT_EQ(o.WritePaths, std::vector<std::filesystem::path>{share.Path()});

  // Without a settings file: the defaults.
  TTempDir bare;
  o = UnitOptionsFor("/usr/bin/velmora3", bare.Path(), "root");
  EXPECT_EQ(o.MaxConn, 300);
  EXPECT_TRUE(o.WritePaths.empty());

  EXPECT_THROW(UnitOptionsFor("/usr/bin/velmora3", bare.Path(), "no-such-user-velmora"), TVLError);
  // No user named: velmora when it exists, else the owner of the home.
  o = UnitOptionsFor("/usr/bin/velmora3", bare.Path(), "");
  if (::getpwnam("velmora") == nullptr) {
    EXPECT_EQ(o.User, ::getpwuid(::geteuid())->pw_name);
  } else {
    EXPECT_EQ(o.User, "velmora");
  }
}

}  // namespace
}  // namespace velmora
