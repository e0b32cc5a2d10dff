#include "common/asciicase.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Only A-Z and a-z fold; other bytes (the 8-bit code page's letters included) compare as they
// are, whatever the locale.
TEST(AsciiCase, OnlyAsciiLettersFold) {
  EXPECT_TRUE(EqualsNoCase("PublicFolder", "publicfolder"));
  EXPECT_TRUE(EqualsNoCase("", ""));
  EXPECT_FALSE(EqualsNoCase("Port", "Port2"));
  EXPECT_FALSE(EqualsNoCase("[", "{"));  // 0x5B and 0x7B differ by 0x20 but are not letters
  EXPECT_FALSE(EqualsNoCase("@", "`"));
  EXPECT_FALSE(EqualsNoCase("\xC7", "\xE7"));
  EXPECT_TRUE(EqualsNoCase("\xC7\xD1", "\xC7\xD1"));
  EXPECT_TRUE(StartsWithNoCase("FILE:/a.db", "file:"));
  EXPECT_FALSE(StartsWithNoCase("fil", "file:"));
  EXPECT_TRUE(StartsWithNoCase("usr_ID AND", "usr_id"));
}

}  // namespace
}  // namespace velmora
