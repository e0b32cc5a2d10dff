// Reply frames, field extraction and the session object, in process.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "service/vldbconn.h"
#include "service/vlframe.h"

#include "wire.h"

namespace velmora {
namespace {

using test::ReplyFrame;

TBytes Bytes(const std::string& AText) {
  return TBytes(AText.begin(), AText.end());
}

// The worked examples of the frame layout, and replies whose payload wraps the rotation.
TEST(ReplyFrame, WorkedExamplesAndLongPayloads) {
  EXPECT_EQ(MakeReplyFrame(rcConnected, 0, {}),
            (TBytes{5, 0, 0, 0, 0, 0, 0, 0, 0x79, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(MakeReplyFrame(rcError, -1, Bytes("abc")),
            (TBytes{8, 0, 0, 0, 0, 0, 0, 0, 0x75, 0, 0, 0, 0, 0xA7, 0xCE, 0x39}));
  // Korean text counts bytes; a payload of 300 bytes crosses many rotation cycles; the value is
  // little-endian.
  const std::string korean = "다른 사용자에 의해 접속이 차단되었습니다!";
  const std::string blob(300, '\x5A');
  for (const auto& [code, value, text] :
       {std::tuple<std::uint8_t, std::int32_t, std::string>{rcLocked, -1, korean},
        {'O', 0x01020304, blob},
        {'X', std::numeric_limits<std::int32_t>::min(), "x"}}) {
    const TBytes frame = MakeReplyFrame(code, value, Bytes(text));
    EXPECT_EQ(frame, ReplyFrame(code, value, text));
    EXPECT_EQ(frame.size(), 13 + text.size());
  }
}

// GetField takes fields in order; the last one may end without a separator; an empty payload
// keeps giving the empty text; invalid UTF-8 comes out with replacement characters.
// Header and in-place payload give the same bytes as the whole frame, for every length around
// the rotation cycle and the vector width.
TEST(ReplyFrame, InPlacePayloadMatchesTheWholeFrame) {
  for (std::size_t n : {0u, 1u, 2u, 3u, 6u, 7u, 8u, 9u, 31u, 32u, 33u, 230u, 1000u, 4099u}) {
    SCOPED_TRACE(n);
    TBytes payload(n);
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const TBytes whole = MakeReplyFrame('O', 77, payload);
    const auto head = MakeReplyHeader('O', 77, n);
    ScrambleReplyPayload(payload);
    TBytes joined(head.begin(), head.end());
    joined.insert(joined.end(), payload.begin(), payload.end());
    EXPECT_EQ(joined, whole);
  }
}

TEST(GetField, FieldsInOrder) {
  struct Case {
    std::string payload;
    std::vector<std::string> fields;  // what successive calls return (then always "")
  };
  const Case cases[] = {
      {"", {}},
      {"a\x03"
       "b",
       {"a", "b"}},
      {"\x03\x03x", {"", "", "x"}},
      {"a\x03", {"a"}},
      {"\x03", {""}},
      {"연결\x03데이터베이스\x03", {"연결", "데이터베이스"}},
      {"ok\x03\xFF\xFE\x03\xED\xA0\x80z\x03\xC3",
       {"ok", "\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFDz", "\uFFFD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    TBytes payload = Bytes(c.payload);
    for (const auto& f : c.fields) EXPECT_EQ(GetField(payload), f);
    EXPECT_TRUE(payload.empty());
    EXPECT_EQ(GetField(payload), "");
    EXPECT_EQ(GetField(payload), "");
  }
}

// A request body as a client scrambles it: command letter and payload come back, for payloads
// that cross several rotation cycles.
TEST(RequestBody, UnscrambleAndSplit) {
  for (const std::string& payload : {std::string(), std::string("a"),
                                     std::string("Main\x03"
                                                 "demo.db"),
                                     std::string(100, '\xA5')}) {
    SCOPED_TRACE(payload.size());
    const test::TWire frame = test::Request('S', payload);
    std::uint8_t cmd = 0;
    EXPECT_EQ(SplitRequestBody(TBytes(frame.begin() + 8, frame.end()), cmd), Bytes(payload));
    EXPECT_EQ(cmd, 'S');
  }
}

// Whole minutes of the absolute difference: 9:59 is 9, 10:00 is 10, and a request time in the
// future counts the same as one in the past.
TEST(Session, IdleMinutes) {
  using namespace std::chrono;
  const auto t = system_clock::now();
  EXPECT_EQ(IdleMinutes(t, t), 0);
  EXPECT_EQ(IdleMinutes(t + 59999ms, t), 0);
  EXPECT_EQ(IdleMinutes(t + 60000ms, t), 1);
  EXPECT_EQ(IdleMinutes(t + 9min + 59s, t), 9);
  EXPECT_EQ(IdleMinutes(t + 10min, t), 10);
  EXPECT_EQ(IdleMinutes(t, t + 11min + 30s), 11);
  EXPECT_EQ(IdleMinutes(t + 3000ms, t, 1000ms), 3);
}

TEST(Session, CreateAndLogin) {
  const auto before = std::chrono::system_clock::now();
  TVLDBConn s("192.168.0.7");
  const auto after = std::chrono::system_clock::now();
  EXPECT_TRUE(std::regex_match(s.ConnID(), std::regex(R"(192\.168\.0\.7\[\d{17}\])")))
      << s.ConnID();
  EXPECT_EQ(s.ConnID(), "192.168.0.7[" + FormatConnTime(s.FConnTime) + "]");
  EXPECT_GE(s.FConnTime, before);
  EXPECT_LE(s.FConnTime, after);
  EXPECT_GE(s.RequestTime(), s.FConnTime);
  EXPECT_LE(s.RequestTime(), after);
  EXPECT_FALSE(s.FInitialized || s.FIsLogin || s.IsLock());
  EXPECT_EQ(s.GroupID(), "");
  EXPECT_EQ(s.UserID(), "");
  EXPECT_EQ(s.FVLDatabase, nullptr);

  const std::string id = s.ConnID();
  EXPECT_EQ(s.SetLogin("G1", "kim"), id + "_<G1>_kim");
  // A repeated login replaces the suffix: the ID does not grow with each K of a client.
  EXPECT_EQ(s.SetLogin("G2", "lee"), id + "_<G2>_lee");
  EXPECT_EQ(s.SetLogin("G1", "kim"), id + "_<G1>_kim");
  EXPECT_EQ(s.ConnID(), id + "_<G1>_kim");
  EXPECT_EQ(s.GroupID(), "G1");
  EXPECT_EQ(s.UserID(), "kim");
  s.Lock();
  EXPECT_TRUE(s.IsLock());
}

TEST(Session, ConnTimeFormat) {
  // 1 May 2024 13:45:07.123 local time.
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = 4;
  tm.tm_mday = 1;
  tm.tm_hour = 13;
  tm.tm_min = 45;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  const auto t =
      std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(123);
  EXPECT_EQ(FormatConnTime(t), "20240501134507123");
  EXPECT_EQ(FormatConnTime(t - std::chrono::milliseconds(123)), "20240501134507000");
}

// The session owns the database object it creates; the SQL texts come with it.
TEST(Session, SetVLDatabase) {
  TVLDBConn s("::1");
  TVLDBParam p;
  p.ProviderName = "SQLite";
  p.Database = ":memory:";
  p.LoginSQL = "select 1";
  p.VerSQL = "select '1.0.0'";
  s.SetVLDatabase(p);
  EXPECT_TRUE(s.FInitialized);
  ASSERT_NE(s.FVLDatabase, nullptr);
  EXPECT_EQ(s.FLoginSQL, "select 1");
  EXPECT_EQ(s.FVerSQL, "select '1.0.0'");
}

// The fields other threads read (request time, IDs, lock flag) while the owner writes them;
// ThreadSanitizer checks this test.
TEST(Session, SharedFieldsAcrossThreads) {
  TVLDBConn s("10.0.0.1");
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::size_t n = 0;
    for (int i = 0; i < 1000 || !stop.load(); ++i) {
      n += s.ConnID().size() + s.GroupID().size() + s.UserID().size();
      n += static_cast<std::size_t>(s.RequestTime().time_since_epoch().count() & 1);
      if (s.UserID() == "u50") s.Lock();
    }
    EXPECT_GT(n, 0u);
  });
  for (int i = 0; i < 100; ++i) {
    s.StampRequest();
    s.SetLogin("g", "u" + std::to_string(i));
    if (s.IsLock()) break;
  }
  stop.store(true);
  reader.join();
}

}  // namespace
}  // namespace velmora
