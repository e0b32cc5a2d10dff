// The log's defences against client text: escaping of control characters and the per-address
// rate limit, in-process with a clock of the test's own.
#include <gtest/gtest.h>

#include "service/loglimit.h"
#include "service/tallylog.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(EscapeLogText, Cases) {
  struct Case {
    std::string in;
    bool keep;
    std::string out;
  };
  const Case cases[] = {
      {"pub.txt", false, "pub.txt"},
      {"a\tb", false, "a\tb"},
      {"pub.txt\r\n2026-01-01 00:00:00 - FAKE", false, "pub.txt\\r\\n2026-01-01 00:00:00 - FAKE"},
      {"a\rb\nc\x01\x7f", false, "a\\rb\\nc\\x01\\x7F"},
      {std::string("nul\0x", 5), false, "nul\\x00x"},
      // Error texts keep their lines, as CR LF ...
      {"line 1\nline 2\r\nline 3\rline 4", true, "line 1\r\nline 2\r\nline 3\r\nline 4"},
      // ... unless a line would begin like an entry.
      {"path\r\n2026-01-01 00:00:00 - FAKE LOG LINE\r\n파일", true,
       "path\\r\\n2026-01-01 00:00:00 - FAKE LOG LINE\r\n파일"},
      {"x\n2026-01-01 00:00:00", true, "x\\n2026-01-01 00:00:00"},
      {"x\n2026-01-01 00:00", true, "x\r\n2026-01-01 00:00"},
      {"한글 텍스트", false, "한글 텍스트"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeLogText(c.in, c.keep), c.out);
  }
  // The whole entry: one line for the text, the forged line stays inside the block.
  const std::string e = FormatLogEntry(std::chrono::system_clock::now(), "1.2.3.4\r\nFAKE",
                                       "p\r\n2026-01-01 00:00:00 - FAKE", 0);
  EXPECT_NE(e.find(" - 1.2.3.4\\r\\nFAKE\r\n# "), std::string::npos) << e;
  EXPECT_NE(e.find("\r\np\\r\\n2026-01-01 00:00:00 - FAKE\r\n# "), std::string::npos) << e;
}

TEST(LogLimiter, AddressOf) {
  EXPECT_EQ(TVLLogLimiter::AddressOf("192.168.0.7 Connected!"), "192.168.0.7");
  EXPECT_EQ(TVLLogLimiter::AddressOf("::1 Disconnected!"), "::1");
  EXPECT_EQ(TVLLogLimiter::AddressOf("10.0.0.1[20260101120000000] - GetVer"), "10.0.0.1");
  EXPECT_EQ(TVLLogLimiter::AddressOf("10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(TVLLogLimiter::AddressOf("The Service Started!"), "");
  EXPECT_EQ(TVLLogLimiter::AddressOf("KillTimer"), "");
  EXPECT_EQ(TVLLogLimiter::AddressOf(""), "");
}

// Identical entries of one address: the first ones pass, the rest are counted and summarised
// once the window has passed; other addresses and entries without an address are not touched.
TEST(LogLimiter, IdenticalEntriesPerWindow) {
  TVLLogLimiter::TLimits limits;
  limits.Identical = 3;
  limits.Errors = 1000;
  TVLLogLimiter l(limits);
  const auto t0 = TVLLogLimiter::TClock::now();
  std::vector<std::string> s;
  int written = 0;
  for (int i = 0; i < 10; ++i) written += l.Admit("1.2.3.4 Connected!", "", 0, t0, s);
  EXPECT_EQ(written, 3);
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(l.Admit("5.6.7.8 Connected!", "", 0, t0, s));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(l.Admit("The Service Started!", "", 0, t0, s));
  // The next window: the summary comes first, then the entry passes.
  EXPECT_TRUE(l.Admit("1.2.3.4 Connected!", "", 0, t0 + 61s, s));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0], "1.2.3.4 Connected! - 7 similar entries suppressed");
  // A flush at the stop summarises what is pending.
  for (int i = 0; i < 5; ++i) l.Admit("1.2.3.4 Connected!", "", 0, t0 + 62s, s);
  s.clear();
  l.Flush(t0 + 63s, true, s);
  EXPECT_EQ(s, std::vector<std::string>{"1.2.3.4 Connected! - 3 similar entries suppressed"});
}

// Error entries of one address that differ (a length error with a new length each time) are
// capped per window as a whole.
TEST(LogLimiter, ErrorsPerAddress) {
  TVLLogLimiter::TLimits limits;
  limits.Identical = 100;
  limits.Errors = 5;
  TVLLogLimiter l(limits);
  const auto t0 = TVLLogLimiter::TClock::now();
  std::vector<std::string> s;
  int written = 0;
  for (int i = 0; i < 50; ++i)
    written += l.Admit("1.2.3.4", "length error " + std::to_string(i), -1, t0, s);
  EXPECT_EQ(written, 5);
  // Lines without an error block are not capped by it.
  EXPECT_TRUE(l.Admit("1.2.3.4 - GetFile(a)", "", 0, t0, s));
  l.Flush(t0 + 60s, false, s);
  EXPECT_EQ(s, std::vector<std::string>{"1.2.3.4 - 45 similar entries suppressed"});
}

// The table of counters is bounded: beyond MaxKeys new keys share one counter.
TEST(LogLimiter, BoundedCounters) {
  TVLLogLimiter::TLimits limits;
  limits.Identical = 1;
  limits.Errors = 1000;
  limits.MaxKeys = 10;
  TVLLogLimiter l(limits);
  const auto t0 = TVLLogLimiter::TClock::now();
  std::vector<std::string> s;
  int written = 0;
  for (int i = 0; i < 1000; ++i)
    written +=
        l.Admit("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + " Connected!",
                "", 0, t0, s);
  EXPECT_LE(written, 11);
  l.Flush(t0, true, s);
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back(), "(many addresses) - 989 similar entries suppressed");
}

}  // namespace
}  // namespace velmora
