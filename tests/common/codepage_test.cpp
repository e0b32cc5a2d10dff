#include "common/codepage.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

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

// The service converts log entries on every connection thread at once; each thread has its own
// converter state, so results never mix.
TEST_F(CodePage, ConcurrentConversions) {
  const std::string korean = "\xED\x95\x9C\xEA\xB8\x80 log entry";
  const std::string ansi = "\xC7\xD1\xB1\xDB log entry";
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (Utf8ToAnsi(korean) != ansi || AnsiToUtf8(ansi) != korean) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(SanitizeUtf8, ReplacesOnlyInvalidSequences) {
  EXPECT_EQ(SanitizeUtf8("ok \xED\x95\x9C"), "ok \xED\x95\x9C");
  EXPECT_EQ(SanitizeUtf8("a\xFF"
                         "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(SanitizeUtf8("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong NUL
}

// The one UTF-8 to UTF-16 conversion (the ODBC provider's wide calls, client text bound as wide
// strings): every byte that starts no valid character becomes one U+FFFD, overlong forms too.
TEST(Utf8ToUtf16, ValidAndInvalidSequences) {
  struct TCase {
    std::string In;
    std::u16string Out;
  };
  const TCase cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"\xED\x95\x9C", u"\xD55C"},                        // 한
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},              // U+1F600 as a surrogate pair
      {"\xC0\xAF", u"\xFFFD\xFFFD"},                      // overlong "/"
      {"\xE0\x80\xAF", u"\xFFFD\xFFFD\xFFFD"},            // overlong "/" in three bytes
      {"\xF0\x80\x80\xAF", u"\xFFFD\xFFFD\xFFFD\xFFFD"},  // and in four
      {"\xC1\xBF", u"\xFFFD\xFFFD"},                      // overlong U+007F
      {"\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD"},            // an encoded surrogate
      {"\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD"},  // above U+10FFFF
      {"a\xED\x95", u"a\xFFFD\xFFFD"},                    // cut off at the end
      {"\xE0"
       "A",
       u"\xFFFD"
       u"A"},  // a broken lead byte keeps what follows
      {"\x80x\xFF", u"\xFFFDx\xFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(Utf8ToUtf16(c.In), c.Out);
  }
}

// The shared iconv loop with another replacement text (the Firebird provider's KSC_5601
// connection): the replacement stands for one character, and what follows is converted.
TEST(CharConverter, ReplacementAndRecovery) {
  TVLCharConverter toKsc("CP949", "UTF-8"), fromKsc("UTF-8", "CP949");
  ASSERT_TRUE(toKsc.Valid());
  ASSERT_TRUE(fromKsc.Valid());
  EXPECT_EQ(toKsc.Convert("\xED\x95\x9C\xF0\x9F\x98\x80x", "?"), "\xC7\xD1?x");
  EXPECT_EQ(toKsc.Convert("\xE0"
                          "Ab",
                          "?"),
            "?Ab");  // a broken lead byte swallows nothing
  EXPECT_EQ(fromKsc.Convert("\xC7\xD1\xC7", "\xEF\xBF\xBD"), "\xED\x95\x9C\xEF\xBF\xBD");
  const std::string big(100000, '\x80');  // every byte replaced: the output grows past its guess
  EXPECT_EQ(toKsc.Convert(big, "[?]").size(), 300000u);
  EXPECT_FALSE(TVLCharConverter("NO-SUCH-CODEPAGE", "UTF-8").Valid());
}

}  // namespace
}  // namespace velmora
