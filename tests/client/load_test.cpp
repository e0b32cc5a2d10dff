// velmora3-load as a real process, on its echo baseline (the part that needs no service).
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/support/process.h"

namespace velmora {
namespace {

using test::BinPath;
using test::RunProcess;

const std::string kLoad = BinPath("velmora3-load");

class LoadProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kLoad))
      GTEST_SKIP() << "velmora3-load is not built in this tree (benchmarks off)";
  }
};

TEST_F(LoadProgram, EchoLevelsReportRatesAndPercentiles) {
  const auto r = RunProcess(
      {kLoad, "--echo-only", "--library-on-echo", "--clients", "1,3", "--seconds", "0.2"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err << r.Out;
  // Both floors, thread per connection and event-driven, at each client count.
  const std::regex line(R"((echo-tpc|echo-ev) +(\d+) +(\d+) +([\d.]+) +([\d.]+) +(\d+))");
  std::vector<std::string> levels;
  for (std::sregex_iterator it(r.Out.begin(), r.Out.end(), line), end; it != end; ++it) {
    levels.push_back((*it)[1].str() + " " + (*it)[2].str());
    EXPECT_GT(std::stod((*it)[3]), 0);
    EXPECT_LE(std::stod((*it)[4]), std::stod((*it)[5]));  // p50 <= p99
    EXPECT_GT(std::stol((*it)[6]), 0);
  }
  EXPECT_EQ(levels,
            (std::vector<std::string>{"echo-tpc 1", "echo-ev 1", "echo-tpc 3", "echo-ev 3"}))
      << r.Out;
  // Each level also gives its p99.9 and the fewest and most round trips of one client.
  const std::regex tail(R"(p99\.9 ([\d.]+) us  per client (\d+)-(\d+))");
  int tails = 0;
  for (std::sregex_iterator it(r.Out.begin(), r.Out.end(), tail), end; it != end; ++it, ++tails) {
    EXPECT_GT(std::stod((*it)[1]), 0);
    EXPECT_LE(std::stol((*it)[2]), std::stol((*it)[3]));
    EXPECT_GT(std::stol((*it)[2]), 0);
  }
  EXPECT_GE(tails, 4) << r.Out;
  // The same round trips through the client library against the echo server.
  EXPECT_TRUE(std::regex_search(r.Out, std::regex(R"(library +1 +[1-9]\d*)"))) << r.Out;
  EXPECT_TRUE(std::regex_search(r.Out, std::regex(R"(library +3 +[1-9]\d*)"))) << r.Out;
  EXPECT_EQ(r.Out.find("error"), std::string::npos) << r.Out;
}

TEST_F(LoadProgram, CountBoundStopsEarly) {
  const auto r = RunProcess(
      {kLoad, "--echo-only", "--clients", "2", "--seconds", "30", "--max-round-trips", "50"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  // The count column: 2 clients x 50, 50 each.
  EXPECT_TRUE(std::regex_search(
      r.Out,
      std::regex(R"(echo-ev +2 +\d+ +[\d.]+ +[\d.]+ +100  p99\.9 [\d.]+ us  per client 50-50)")))
      << r.Out;
}

TEST_F(LoadProgram, IdleConnectionsReportMemory) {
  const auto r = RunProcess({kLoad, "--echo-only", "--idle", "20"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_NE(r.Out.find("idle connections: 20 held"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("KiB per connection"), std::string::npos) << r.Out;
}

TEST_F(LoadProgram, RefusesWhatItMustNotDo) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{kLoad, "--host", "192.0.2.1", "--seconds", "0.1"},
                                             {kLoad, "--clients", "0"},
                                             {kLoad, "--seconds", "3600"},
                                             {kLoad, "--idle", "10"},  // service memory needs --pid
                                             {kLoad, "--workload", "nosuch"}}) {
    SCOPED_TRACE(args[1] + " " + args[2]);
    const auto r = RunProcess(args);
    EXPECT_EQ(r.ExitCode, 2) << r.Out << r.Err;
  }
}

}  // namespace
}  // namespace velmora
