// The metrics registry and its reader: the exposition read back by the parser the admin tool and
// the manager use, label values that would break the format, the histogram quantile, the session
// gauge's forward-only states and the health answers of each service state.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "common/error.h"
#include "common/promtext.h"
#include "service/httpstatus.h"
#include "service/metrics.h"

namespace velmora {
namespace {

using namespace std::chrono;

TEST(Metrics, ExpositionReadsBackWithHostileLabelValues) {
  // Connection IDs come from the connection list: quotes, backslashes, line feeds and Korean
  // text must not break a line of the exposition.
  const std::vector<std::string> ids = {"PLAIN", "a\"b", "c\\d", "e\nf", "한글", "} x=\"1\" 2"};
  std::vector<TVLDBParam> conns;
  for (const auto& id : ids) {
    TVLDBParam p;
    p.ConnectionID = id;
    p.ProviderName = id == "PLAIN" ? "SQLite" : "Post\"gre";
    conns.push_back(p);
  }
  TVLMetrics m;
  m.Configure(conns);
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(ids.size()); ++i)
    for (std::int32_t n = 0; n <= i; ++n) m.CountConnect(i, n % 2 == 0);
  m.CountConnect(99, true);  // out of range: ignored
  m.RecordCommand(TVLMetrics::CommandIndex('D'), 'D', microseconds(50), -1);
  m.RecordCommand(TVLMetrics::CommandIndex('O'), 'E', milliseconds(3), 1);
  m.RecordCommand(TVLMetrics::CommandIndex(0xFF), 'e', seconds(100), 0);

  const auto samples = ParseMetricsText(m.Render());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const double total =
        SumOf(samples, "velmora3_db_connects_total", {{"conn_id", ids[i]}}) +
        SumOf(samples, "velmora3_db_connect_failures_total", {{"conn_id", ids[i]}});
    EXPECT_EQ(total, static_cast<double>(i + 1)) << ids[i];
  }
  EXPECT_EQ(SumOf(samples, "velmora3_commands_total"), 3);
  EXPECT_EQ(SumOf(samples, "velmora3_commands_total", {{"command", "other"}, {"outcome", "e"}}), 1);
  EXPECT_EQ(SumOf(samples, "velmora3_commands_total", {{"command", "O"}, {"outcome", "E"}}), 1);
  // Bucket bounds are inclusive upper bounds; 100 s lands in +Inf only.
  EXPECT_EQ(SumOf(samples, "velmora3_command_duration_seconds_bucket",
                  {{"command", "D"}, {"le", "0.0001"}}),
            1);
  EXPECT_EQ(SumOf(samples, "velmora3_command_duration_seconds_bucket",
                  {{"command", "other"}, {"le", "60"}}),
            0);
  EXPECT_EQ(SumOf(samples, "velmora3_command_duration_seconds_bucket",
                  {{"command", "other"}, {"le", "+Inf"}}),
            1);
  EXPECT_DOUBLE_EQ(SumOf(samples, "velmora3_command_duration_seconds_sum", {{"command", "O"}}),
                   0.003);
  EXPECT_EQ(SumOf(samples, "velmora3_provider_command_duration_seconds_count",
                  {{"provider", "Post\"gre"}}),
            1);
  EXPECT_EQ(
      SumOf(samples, "velmora3_provider_command_duration_seconds_count", {{"provider", "SQLite"}}),
      1);
  EXPECT_GT(SumOf(samples, "velmora3_process_threads"), 0);
  EXPECT_GT(SumOf(samples, "velmora3_process_resident_memory_bytes"), 0);
}

TEST(Metrics, ParserRefusesBrokenLines) {
  for (const char* bad : {"{a=\"1\"} 2", "x{a=\"1} 2", "x{a=1} 2", "x 12abc", "x"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ParseMetricsText(bad), TVLError);
  }
  const auto s = ParseMetricsText("# HELP x y\n\nx_total 5 1700000000000\ny +Inf\n");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].Value, 5);
  EXPECT_TRUE(std::isinf(s[1].Value));
}

TEST(Metrics, HistogramQuantile) {
  const double inf = std::numeric_limits<double>::infinity();
  struct TCase {
    double Q;
    std::map<double, double> Buckets;
    std::optional<double> Expected;
  };
  const TCase cases[] = {
      {0.99, {}, std::nullopt},
      {0.99, {{0.1, 0}, {inf, 0}}, std::nullopt},
      {0.5, {{1, 0}, {2, 10}, {inf, 10}}, 1.5},  // inside the second bucket
      {0.99, {{1, 100}, {2, 100}, {inf, 100}}, 0.99},
      {0.99, {{1, 0}, {2, 0}, {inf, 10}}, 2.0},  // only +Inf: the highest finite bound
  };
  for (const TCase& c : cases) {
    const auto q = HistogramQuantile(c.Q, c.Buckets);
    ASSERT_EQ(q.has_value(), c.Expected.has_value());
    if (q) {
      EXPECT_NEAR(*q, *c.Expected, 1e-9);
    }
  }
}

TEST(Metrics, SessionStatesMoveForwardOnly) {
  TVLMetrics m;
  std::atomic<std::uint8_t> a{4}, b{4};
  auto state = [&](const char* AName) {
    return SumOf(ParseMetricsText(m.Render()), "velmora3_sessions", {{"state", AName}});
  };
  m.SessionMove(a, TVLSessionState::Connected);
  m.SessionMove(b, TVLSessionState::Connected);
  m.SessionMove(a, TVLSessionState::LoggedIn);
  m.SessionMove(a, TVLSessionState::LockedOut);
  m.SessionMove(a, TVLSessionState::LoggedIn);  // a second login of a locked session: stays
  m.SessionMove(b, TVLSessionState::Selected);
  EXPECT_EQ(state("locked_out"), 1);
  EXPECT_EQ(state("selected"), 1);
  EXPECT_EQ(state("logged_in"), 0);
  m.SessionMove(a, TVLSessionState::Gone);
  m.SessionMove(a, TVLSessionState::LockedOut);  // after the end: ignored
  EXPECT_EQ(state("locked_out"), 0);
  EXPECT_EQ(SumOf(ParseMetricsText(m.Render()), "velmora3_connections_open"), 1);

  // Many threads moving their own sessions while another locks them out: the gauge ends at 0.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&m] {
      for (int i = 0; i < 2000; ++i) {
        std::atomic<std::uint8_t> s{4};
        m.SessionMove(s, TVLSessionState::Connected);
        std::thread locker([&] { m.SessionMove(s, TVLSessionState::LockedOut); });
        m.SessionMove(s, TVLSessionState::LoggedIn);
        locker.join();
        m.SessionMove(s, TVLSessionState::Gone);
        if (i % 500 == 0) (void)m.Render();
      }
    });
  for (auto& t : threads) t.join();
  m.SessionMove(b, TVLSessionState::Gone);
  const auto samples = ParseMetricsText(m.Render());
  EXPECT_EQ(SumOf(samples, "velmora3_sessions"), 0);
}

TEST(Metrics, ReadyAnswerOfEachState) {
  struct TCase {
    TVLServiceState State;
    int Check;
    int Status;
    const char* Text;
  };
  const TCase cases[] = {
      {TVLServiceState::Starting, 0, 503, "starting\n"},
      {TVLServiceState::Ready, 0, 200, "ready\n"},
      {TVLServiceState::Ready, 1, 200, "ready\n"},
      {TVLServiceState::Ready, 2, 503, "default connection cannot connect\n"},
      {TVLServiceState::Ready, 3, 503, "starting: default connection not checked yet\n"},
      {TVLServiceState::Draining, 1, 503, "draining\n"},
      {TVLServiceState::Stopped, 0, 503, "stopped\n"},
  };
  for (const TCase& c : cases) {
    const TVLReadyAnswer a = ReadyAnswer(c.State, c.Check);
    EXPECT_EQ(a.Status, c.Status) << c.Text;
    EXPECT_EQ(a.Text, c.Text);
  }
}

}  // namespace
}  // namespace velmora
