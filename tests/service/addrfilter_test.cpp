// The plain port's address list and the failed-login counter, without a service.
#include <gtest/gtest.h>

#include "common/error.h"
#include "service/addrfilter.h"
#include "service/loginthrottle.h"

namespace velmora {
namespace {

TEST(AddrList, MatchesAddressesAndRanges) {
  const TVLAddrList list =
      TVLAddrList::Parse("10.1.0.0/16; 192.168.7.9 ,fd00::/8\t::1, 172.16.0.0/12,");
  struct TCase {
    const char* IP;
    bool In;
  };
  const TCase cases[] = {
      {"10.1.255.3", true},
      {"10.2.0.1", false},
      {"192.168.7.9", true},
      {"192.168.7.10", false},
      {"fd12::5", true},
      {"fe80::1", false},
      {"::1", true},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"::ffff:10.1.2.3", true},
      {"not an address", false},
      {"", false},
      {"::ffff:192.168.7.9", true},
  };
  for (const TCase& c : cases) EXPECT_EQ(list.Contains(c.IP), c.In) << c.IP;
  EXPECT_TRUE(TVLAddrList::Parse("").Empty());
  EXPECT_TRUE(TVLAddrList::Parse(" , ").Empty());
  EXPECT_TRUE(TVLAddrList::Parse("0.0.0.0/0").Contains("8.8.8.8"));
  EXPECT_FALSE(TVLAddrList::Parse("0.0.0.0/0").Contains("::2"));  // families apart
}

TEST(AddrList, RefusesWhatIsNoRange) {
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/8x",
                          "example.org", "10.0.0.256", "1.2.3.4/8/9", "*"})
    EXPECT_THROW(TVLAddrList::Parse(bad), TVLError) << bad;
}

TEST(LoginThrottle, PausesAfterTheLimitWithinAMinute) {
  using namespace std::chrono_literals;
  TVLLoginThrottle t;
  t.Configure(3, 60s);
  const auto t0 = TVLLoginThrottle::TClock::now();
  // Failures spread over more than a minute never reach the limit.
  EXPECT_FALSE(t.Failed("a", t0));
  EXPECT_FALSE(t.Failed("a", t0 + 30s));
  EXPECT_FALSE(t.Failed("a", t0 + 61s));
  EXPECT_EQ(t.RefusedFor("a", t0 + 61s), 0);
  // The third within a minute starts the pause, for that address only.
  EXPECT_TRUE(t.Failed("a", t0 + 70s));
  EXPECT_EQ(t.RefusedFor("a", t0 + 70s), 60);
  EXPECT_EQ(t.RefusedFor("a", t0 + 129500ms), 1);
  EXPECT_EQ(t.RefusedFor("b", t0 + 70s), 0);
  EXPECT_EQ(t.RefusedFor("a", t0 + 130s), 0);
  // After the pause the count starts again.
  EXPECT_FALSE(t.Failed("a", t0 + 131s));
  // Off: never refused.
  t.Configure(0, 60s);
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(t.Failed("a", t0));
  EXPECT_EQ(t.RefusedFor("a", t0), 0);
}

}  // namespace
}  // namespace velmora
