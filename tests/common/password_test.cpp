#include "common/password.h"

#include <gtest/gtest.h>

#include "common/codepage.h"
#include "common/error.h"

namespace velmora {
namespace {

TEST(ManagerPassword, StoredFormAndBack) {
  SetCodePage(kDefaultCodePage);
  // "abc" scrambles to 3D 76 E4 (complement, rotate left by 1, 2, 3 bits).
  EXPECT_EQ(EncodeManagerPassword("abc"), "3D76E4");
  EXPECT_EQ(DecodeManagerPassword("3D76E4"), "abc");
  EXPECT_EQ(DecodeManagerPassword("3d76e4"), "abc");
  EXPECT_EQ(DecodeManagerPassword("3D76E4F"), "abc");  // odd last digit ignored
  EXPECT_EQ(EncodeManagerPassword(""), "");
  EXPECT_EQ(DecodeManagerPassword(""), "");

  // Twenty typeable characters give the longest stored value, 40 digits.
  const std::string longest = "!~Zz09#$%&'()*+,-./:";
  const std::string stored = EncodeManagerPassword(longest);
  EXPECT_EQ(stored.size(), 40u);
  EXPECT_EQ(stored.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(DecodeManagerPassword(stored), longest);

  // Korean text is stored by its CP949 bytes: two bytes, four digits per character.
  const std::string korean = "\xEC\x95\x94\xED\x98\xB8";  // 암호
  EXPECT_EQ(EncodeManagerPassword(korean).size(), 8u);
  EXPECT_EQ(DecodeManagerPassword(EncodeManagerPassword(korean)), korean);
}

TEST(ManagerPassword, NotHexadecimalRaises) {
  EXPECT_THROW(DecodeManagerPassword("3G"), TVLError);
  EXPECT_THROW(DecodeManagerPassword("secret"), TVLError);
}

}  // namespace
}  // namespace velmora
