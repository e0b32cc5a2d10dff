#include "service/tallylog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "common/codepage.h"
#include "tests/support/service.h"

namespace velmora {
namespace {

using test::ReadAll;
using test::TTempDir;

// Local time -> time point, so the tests do not depend on the machine's time zone.
TLogTime Local(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// A clock the test moves by hand; read from any logging thread.
struct TManualClock {
  std::atomic<TLogTime::rep> FTicks;
  explicit TManualClock(TLogTime t) : FTicks(t.time_since_epoch().count()) {}
  void Set(TLogTime t) { FTicks = t.time_since_epoch().count(); }
  TLogClock Fn() {
    return [this] { return TLogTime(TLogTime::duration(FTicks.load())); };
  }
};

class TallyLogTest : public ::testing::Test {
 protected:
  void SetUp() override { SetCodePage("CP949"); }
  void TearDown() override { SetCodePage("CP949"); }
  TTempDir FHome;
};

TEST_F(TallyLogTest, EntryLayoutBytes) {
  const TLogTime t = Local(2024, 5, 1, 13, 45, 7);
  const std::string rule = "# " + std::string(126, '-');
  ASSERT_EQ(kLogRule, rule);
  ASSERT_EQ(kLogRule.size(), 128u);

  struct Case {
    const char* text;
    const char* error;
    int no;
    std::string want;
  } cases[] = {
      {"192.168.0.7 Connected!", "", 0, "2024-05-01 13:45:07 - 192.168.0.7 Connected!"},
      // An error number without error text writes one line and no number.
      {"x", "", 42, "2024-05-01 13:45:07 - x"},
      {"192.168.0.7", "Invalid Commad!", -1,
       "2024-05-01 13:45:07 - 192.168.0.7\r\n" + rule + "\r\nError No. -1\r\nInvalid Commad!\r\n" +
           rule},
      // Error number 0 leaves the "Error No." line out; the error text keeps its own breaks.
      {"KillTimer", "line one\r\nline two", 0,
       "2024-05-01 13:45:07 - KillTimer\r\n" + rule + "\r\nline one\r\nline two\r\n" + rule},
      {"ConnList Error!", "reason", 2147483647,
       "2024-05-01 13:45:07 - ConnList Error!\r\n" + rule +
           "\r\nError No. 2147483647\r\nreason\r\n" + rule},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLogEntry(t, c.text, c.error, c.no), c.want) << c.text;
}

TEST_F(TallyLogTest, FileCreatedWithFolderModeAndCodePageBytes) {
  TManualClock clock(Local(2024, 5, 1, 13, 45, 7));
  const auto folder = FHome.Path() / "Log";
  const auto file = folder / "Velmora3_20240501.log";
  {
    TTallyLog log(FHome.Path(), "Velmora3", clock.Fn());
    // Folder and file exist before the first entry.
    ASSERT_TRUE(std::filesystem::is_directory(folder));
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(log.FileName(), file);
    EXPECT_EQ(test::ModeOf(file), 0640u & ~test::CurrentUmask());
    EXPECT_EQ(ReadAll(file), "");

    log.AddLog(FormatLogEntry(log.Now(), "한글 접속", "", 0));
    log.AddLog("ä€");  // ä is not in CP949 and becomes '?'; € is
  }
  EXPECT_EQ(ReadAll(file),
            "2024-05-01 13:45:07 - \xC7\xD1\xB1\xDB \xC1\xA2\xBC\xD3\r\n"
            "?\xA2\xE6\r\n");

  // Another code page applies to the entries written after the switch.
  SetCodePage("UTF-8");
  {
    TTallyLog log(FHome.Path(), "Velmora3", clock.Fn());
    log.AddLog("한");
  }
  EXPECT_EQ(ReadAll(file).substr(ReadAll(file).size() - 5), "\xED\x95\x9C\r\n");
}

TEST_F(TallyLogTest, RestartAppendsAndMidnightSwitchesFile) {
  TManualClock clock(Local(2024, 5, 1, 23, 59, 59));
  const auto day1 = FHome.Path() / "Log" / "Velmora3_20240501.log";
  const auto day2 = FHome.Path() / "Log" / "Velmora3_20240502.log";
  const auto day4 = FHome.Path() / "Log" / "Velmora3_20240504.log";
  {
    TTallyLog log(FHome.Path(), "Velmora3", clock.Fn());
    log.AddLog("first");
  }
  {
    TTallyLog log(FHome.Path(), "Velmora3", clock.Fn());  // same day: appended
    log.AddLog(FormatLogEntry(log.Now(), "before", "", 0));
    clock.Set(Local(2024, 5, 2, 0, 0, 1));
    log.AddLog(FormatLogEntry(log.Now(), "after", "", 0));
    EXPECT_EQ(log.FileName(), day2);
    // Days without entries get no file; the next entry opens its own day's file.
    clock.Set(Local(2024, 5, 4, 9, 0, 0));
    log.AddLog("later");
  }
  EXPECT_EQ(ReadAll(day1), "first\r\n2024-05-01 23:59:59 - before\r\n");
  EXPECT_EQ(ReadAll(day2), "2024-05-02 00:00:01 - after\r\n");
  EXPECT_FALSE(std::filesystem::exists(FHome.Path() / "Log" / "Velmora3_20240503.log"));
  EXPECT_EQ(ReadAll(day4), "later\r\n");
}

TEST_F(TallyLogTest, FileErrorsNeverRaiseAndTheLogRecovers) {
  // "Log" is a plain file: the folder cannot be created, entries are dropped silently.
  test::WriteAll(FHome.Path() / "Log", "not a folder");
  TTallyLog log(FHome.Path(), "Velmora3");
  EXPECT_NO_THROW(log.AddLog("lost"));
  // Once the folder can be made, the next entry opens the file.
  std::filesystem::remove(FHome.Path() / "Log");
  log.AddLog("kept");
  EXPECT_EQ(ReadAll(log.FileName()), "kept\r\n");

  // A program folder that does not exist at all.
  TTallyLog orphan(FHome.Path() / "missing" / "deeper", "Velmora3");
  EXPECT_NO_THROW(orphan.AddLog("lost"));
  EXPECT_FALSE(std::filesystem::exists(FHome.Path() / "missing"));
}

// Entries from many threads never interleave: every line is whole and none is lost.
TEST_F(TallyLogTest, ConcurrentEntriesStayWhole) {
  constexpr int kThreads = 8, kEach = 300;
  TTallyLog log(FHome.Path(), "Velmora3");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        log.AddLog(FormatLogEntry(
            log.Now(),
            "thread " + std::to_string(t) + " 한글 " + std::string(200, static_cast<char>('a' + t)),
            "error", i));
    });
  for (auto& th : threads) th.join();
  const std::string all = ReadAll(log.FileName());
  std::vector<int> perThread(kThreads);
  std::size_t pos = 0, entries = 0;
  while (pos < all.size()) {
    // Each entry: text line, rule, Error No. (when i != 0), "error", rule.
    const auto end = all.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = all.substr(pos, end - pos);
    ASSERT_EQ(line.size(), 22u + 7 + 1 + 1 + 4 + 1 + 200) << line;
    const int t = line[29] - '0';
    ASSERT_EQ(line.substr(line.size() - 200), std::string(200, static_cast<char>('a' + t)));
    pos = end + 2;
    const std::string rest = all.substr(pos, 140 + 20);
    ASSERT_EQ(rest.rfind(kLogRule + "\r\n", 0), 0u);
    pos += 130;
    if (all.compare(pos, 10, "Error No. ") == 0) pos = all.find("\r\n", pos) + 2;
    ASSERT_EQ(all.compare(pos, 7 + 130, "error\r\n" + kLogRule + "\r\n"), 0);
    pos += 137;
    ++perThread[t];
    ++entries;
  }
  EXPECT_EQ(entries, static_cast<std::size_t>(kThreads * kEach));
  for (int n : perThread) EXPECT_EQ(n, kEach);
}

}  // namespace
}  // namespace velmora
