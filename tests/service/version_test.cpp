// Every program answers --version with its name and the one version number of the build.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/version.h"

namespace velmora {
namespace {

TEST(Version, EveryProgramPrintsTheBuildVersion) {
  for (const std::string program :
       {"velmora3", "velmora3-admin", "velmora3-client", "velmora3-manager"}) {
    SCOPED_TRACE(program);
    const std::string exe = std::string(VELMORA_BIN_DIR) + "/" + program;
    // The manager is built only where Qt 6 is installed.
    if (program == "velmora3-manager" && !std::filesystem::exists(exe)) continue;
    // No display and no home folder needed: the answer comes before either is looked at.
    FILE* p =
        ::popen(("env -u DISPLAY -u WAYLAND_DISPLAY " + exe + " --version 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    const int st = ::pclose(p);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    EXPECT_EQ(out, program + " " + kVersion + "\n");
  }
  EXPECT_EQ(std::string(kVersion), std::to_string(kVersionMajor) + "." +
                                       std::to_string(kVersionMinor) + "." +
                                       std::to_string(kVersionPatch));
}

}  // namespace
}  // namespace velmora
