// The key table of section Setup: names, lookup, folder rule and the manager's texts.
#include <gtest/gtest.h>

#include <set>

#include "common/error.h"
#include "common/mgrconfig.h"
#include "common/settings.h"

namespace velmora {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Keys are unique as the settings file compares them (letter case ignored), found in any case,
// and the manager's keys come first, in its save order, followed by the keys it never writes.
TEST(SetupKeys, NamesLookupAndOrder) {
  std::set<std::string> seen;
  bool managerPart = true;
  for (const TVLSetting& key : kSetupKeys) {
    EXPECT_TRUE(seen.insert(Lower(key.Key)).second) << key.Key;
    EXPECT_FALSE(key.Description.empty()) << key.Key;
    EXPECT_EQ(FindSetupKey(key.Key), &key);
    EXPECT_EQ(FindSetupKey(Lower(key.Key)), &key);
    // TestMode_CMD is the one key the manager leaves alone between two that it writes.
    if (key.Key != "TestMode_CMD") {
      if (key.Manager == TVLManagerWrite::Never) managerPart = false;
      EXPECT_EQ(key.Manager != TVLManagerWrite::Never, managerPart) << key.Key;
    }
  }
  EXPECT_EQ(FindSetupKey("NoSuchKey"), nullptr);
  EXPECT_EQ(FindSetupKey(""), nullptr);
  EXPECT_EQ(SetupKey("Port").Number, kDefaultPort);
  EXPECT_EQ(SetupKey("Port").DefaultText(), "15432");
  EXPECT_EQ(SetupKey("CodePage").DefaultText(), "CP949");
  EXPECT_EQ(SetupKey("PublicFolder").DefaultText(), "");
}

TEST(SetupKeys, FolderRule) {
  const struct {
    const char* Stored;
    const char* Want;
  } cases[] = {
      {"", "/srv/v3/Files/"},         {"/data", "/data/"},
      {"/data/", "/data/"},           {"pub", "/srv/v3/pub/"},
      {"pub/in/", "/srv/v3/pub/in/"}, {"../x", "/srv/v3/../x/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ResolveSetupFolder(c.Stored, "/srv/v3/"), c.Want) << c.Stored;
}

// Every key the manager writes has a text in its model; no other key has one.
TEST(SetupKeys, ManagerTexts) {
  TVLMgrSettings s;
  s.Port = 11001;
  s.TestMode = true;
  for (const TVLSetting& key : kSetupKeys) {
    if (key.Manager == TVLManagerWrite::Never) {
      EXPECT_THROW(MgrSettingText(s, key.Key), TVLError) << key.Key;
    } else {
      EXPECT_NO_THROW(MgrSettingText(s, key.Key)) << key.Key;
    }
  }
  EXPECT_EQ(MgrSettingText(s, "Port"), "11001");
  EXPECT_EQ(MgrSettingText(s, "TestMode"), "1");
  EXPECT_EQ(MgrSettingText(s, "LoginCheck"), "1");
  EXPECT_EQ(MgrSettingText(s, "PublicFolder"), "");
  // The manager's defaults are the service's, except the port.
  EXPECT_EQ(TVLMgrSettings{}.Port, 0);
  EXPECT_EQ(TVLMgrSettings{}.MaxConn, 300);
  EXPECT_EQ(TVLMgrSettings{}.KillTime, 10);
}

}  // namespace
}  // namespace velmora
