#include "common/codepage.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace velmora {
namespace {

// The code page is process-wide: every test starts and ends on the default.
class CodePage : public ::testing::Test {
 protected:
  void SetUp() override { SetCodePage(kDefaultCodePage); }
  void TearDown() override { SetCodePage(kDefaultCodePage); }
};

TEST_F(CodePage, KoreanTextToCp949AndBack) {
  EXPECT_EQ(velmora::CodePage(), "CP949");
  const std::string korean = "\xED\x95\x9C\xEA\xB8\x80";  // 한글
  EXPECT_EQ(Utf8ToAnsi(korean), "\xC7\xD1\xB1\xDB");
  EXPECT_EQ(AnsiToUtf8("\xC7\xD1\xB1\xDB"), korean);
  const std::string mixed = "ID \xED\x95\x9C-1 \xE2\x82\xAC";  // "ID 한-1 €"
  EXPECT_EQ(AnsiToUtf8(Utf8ToAnsi(mixed)), mixed);
  EXPECT_EQ(Utf8ToAnsi("plain ascii"), "plain ascii");
  EXPECT_EQ(Utf8ToAnsi(""), "");
}

TEST_F(CodePage, MissingCharactersAndInvalidInputBecomeQuestionMarks) {
  // Thai ko kai and an emoji are not in CP949; each whole character becomes one '?'.
  EXPECT_EQ(Utf8ToAnsi("a\xE0\xB8\x81"
                       "b\xF0\x9F\x98\x80"
                       "c"),
            "a?b?c");
  EXPECT_EQ(Utf8ToAnsi("\xED\x95\x9C\xF0\x9F\x98\x80"), "\xC7\xD1?");
  // Invalid UTF-8: one '?' per byte that does not start a valid character.
  EXPECT_EQ(Utf8ToAnsi("x\x80y"), "x?y");
  EXPECT_EQ(Utf8ToAnsi("x\xED\x95"), "x??");
  // Invalid CP949: a lead byte without its trail byte.
  EXPECT_EQ(AnsiToUtf8("a\xC7"), "a?");
  const std::string back = AnsiToUtf8("\xC7\xD1\xFF\xFF");
  EXPECT_EQ(back.substr(0, 3), "\xED\x95\x9C");
  EXPECT_NE(back.find('?'), std::string::npos);
}

TEST_F(CodePage, SetCodePage) {
  SetCodePage("UTF-8");
  EXPECT_EQ(velmora::CodePage(), "UTF-8");
  EXPECT_EQ(Utf8ToAnsi("\xED\x95\x9C"), "\xED\x95\x9C");
  EXPECT_EQ(AnsiToUtf8("\xED\x95\x9C"), "\xED\x95\x9C");

  EXPECT_THROW(SetCodePage("NO-SUCH-CODEPAGE"), TVLError);
  EXPECT_EQ(velmora::CodePage(), "UTF-8");  // a refused name changes nothing

  SetCodePage("");  // empty: the default
  EXPECT_EQ(velmora::CodePage(), "CP949");
  EXPECT_EQ(Utf8ToAnsi("\xED\x95\x9C"), "\xC7\xD1");
}

TEST(SanitizeUtf8, ReplacesOnlyInvalidSequences) {
  EXPECT_EQ(SanitizeUtf8("ok \xED\x95\x9C"), "ok \xED\x95\x9C");
  EXPECT_EQ(SanitizeUtf8("a\xFF"
                         "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(SanitizeUtf8("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong NUL
}

}  // namespace
}  // namespace velmora
