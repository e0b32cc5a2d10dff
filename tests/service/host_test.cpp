// Installing and removing the systemd unit, into a temporary unit folder (systemctl is not run
// when the folder is forced).
#include <gtest/gtest.h>

#include "service/host.h"
#include "svctest.h"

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

  auto r = RunVelmora3({"--install", "--home", home.Path().string()}, {env}, units.Path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("installed"), std::string::npos);
  EXPECT_EQ(ReadAll(unit),
            "[Unit]\n"
            "Description=Velmora DB Middleware 3\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n[Service]\n"
            "Type=notify\n"
            "ExecStart=" +
                exe + " --home " + home.Path().string() +
                "\n"
                "Restart=on-failure\n"
                "\n[Install]\n"
                "WantedBy=multi-user.target\n");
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

// Paths with spaces, quotes, percent and dollar signs survive the unit file's own syntax.
TEST(ServiceHost, UnitFileQuoting) {
  const std::string unit = MakeUnitFile("/opt/vel mora/velmora3", "/srv/100%/a\"b$c");
  EXPECT_NE(unit.find("ExecStart=\"/opt/vel mora/velmora3\" --home \"/srv/100%%/a\\\"b$$c\"\n"),
            std::string::npos)
      << unit;
}

}  // namespace
}  // namespace velmora
