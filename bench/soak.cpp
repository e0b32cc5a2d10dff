// velmora3-soak: N clients against a running service for T minutes, each on its own thread with
// a mix of requests: O (one row with a parameter), X (a batch of an insert and a delete in one
// transaction), D, L, and connection churn (a client reconnects, selects and logs in again every
// few requests). Prints requests, error replies (and their texts), lost replies (a request whose
// connection ended or timed out without its reply), and the service's resident memory at the
// start, after one minute and at the end.
//
//   velmora3-soak --port P --pid PID --conn ID --user U --password PW [--group G]
//                 [--clients N] [--minutes T] [--table NAME]
//
// The table (default soak_items) must exist with the columns id INTEGER, note VARCHAR(40), and
// the connection's login SQL must accept the user. scripts/soak.sh sets all of this up.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/params.h"
#include "common/error.h"
#include "tests/support/procstatus.h"

namespace {

using namespace velmora;
using TClock = std::chrono::steady_clock;

struct TCounters {
  std::atomic<long long> Requests{0}, Errors{0}, Lost{0}, Connects{0};
  std::mutex Lock;                            // guards Messages
  std::map<std::string, long long> Messages;  // error reply texts and how often
};

struct TOptions {
  int Port = 15432;
  int Pid = 0;
  int Clients = 64;
  double Minutes = 10;
  std::string Conn, Group, User, Password, Table = "soak_items";
};

void Client(const TOptions& AOpt, int AIndex, TClock::time_point AEnd, TCounters& ACount) {
  std::mt19937 rnd(static_cast<unsigned>(AIndex) * 7919u + 1);
  TVLClient c;
  int left = 0;  // requests until the next reconnect
  // Ids of its own, far above the rows the table starts with.
  std::int32_t next = (AIndex + 1) * 1000000;
  while (TClock::now() < AEnd) {
    try {
      if (!c.Connected() || left <= 0) {
        c.Close();
        TVLClientOptions o;
        o.Host = "127.0.0.1";
        o.Port = AOpt.Port;
        o.IoTimeoutMs = 60000;
        c.Connect(o);
        c.Select(AOpt.Conn);
        c.Login(AOpt.Group, AOpt.User, AOpt.Password);
        ACount.Connects++;
        ACount.Requests += 2;
        left = 20 + static_cast<int>(rnd() % 200);
      }
      --left;
      ACount.Requests++;
      switch (rnd() % 10) {
        case 0:
        case 1:
        case 2:
        case 3:
          c.Open("SELECT id, note FROM " + AOpt.Table + " WHERE id = :id",
                 {ParamInteger(static_cast<std::int32_t>(rnd() % 1000))});
          break;
        case 4:
        case 5:
        case 6: {
          const std::int32_t id = ++next;
          c.Exec({{"INSERT INTO " + AOpt.Table + " (id, note) VALUES (:id, :note)",
                   {ParamInteger(id), ParamString("soak " + std::to_string(id))}},
                  {"DELETE FROM " + AOpt.Table + " WHERE id = :id", {ParamInteger(id)}}});
          break;
        }
        case 7:
        case 8:
          c.Ping();
          break;
        default:
          c.Clients();
          break;
      }
    } catch (const TVLError&) {
      if (c.LastErrorReply()) {
        ACount.Errors++;
        std::lock_guard lock(ACount.Lock);
        ++ACount.Messages[c.LastErrorReply()->Text.substr(0, 120)];
      } else {
        // The connection ended or timed out without the reply.
        ACount.Lost++;
        c.Close();
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  TOptions opt;
  CLI::App app{"velmora3-soak: mixed requests of N clients for T minutes"};
  app.add_option("--port", opt.Port);
  app.add_option("--pid", opt.Pid, "The service's process, for its resident memory");
  app.add_option("--clients", opt.Clients);
  app.add_option("--minutes", opt.Minutes);
  app.add_option("--conn", opt.Conn)->required();
  app.add_option("--group", opt.Group);
  app.add_option("--user", opt.User)->required();
  app.add_option("--password", opt.Password)->required();
  app.add_option("--table", opt.Table);
  CLI11_PARSE(app, argc, argv);

  TCounters count;
  const auto start = TClock::now();
  const auto end = start + std::chrono::duration_cast<TClock::duration>(
                               std::chrono::duration<double, std::ratio<60>>(opt.Minutes));
  const long rss0 = opt.Pid ? test::ProcStatusField(opt.Pid, "VmRSS") : -1;
  std::vector<std::thread> threads;
  for (int i = 0; i < opt.Clients; ++i)
    threads.emplace_back(Client, std::cref(opt), i, end, std::ref(count));
  long rss1 = -1;
  while (TClock::now() < end) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto t = TClock::now() - start;
    if (rss1 < 0 && t >= std::chrono::minutes(1))
      rss1 = opt.Pid ? test::ProcStatusField(opt.Pid, "VmRSS") : -1;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t).count();
    if (secs % 30 == 0)
      std::cerr << fmt::format("{:>5} s: {} requests, {} errors, {} lost\n", secs,
                               count.Requests.load(), count.Errors.load(), count.Lost.load());
  }
  for (auto& t : threads) t.join();
  const long rss2 = opt.Pid ? test::ProcStatusField(opt.Pid, "VmRSS") : -1;
  const double secs = std::chrono::duration<double>(TClock::now() - start).count();
  std::cout << fmt::format(
      "clients {}  minutes {:.1f}\nrequests {}  ({:.0f}/s)  connects {}\nerrors {}\nlost replies "
      "{}\nservice RSS start {} KiB, 1 min {} KiB, end {} KiB\n",
      opt.Clients, secs / 60, count.Requests.load(), double(count.Requests.load()) / secs,
      count.Connects.load(), count.Errors.load(), count.Lost.load(), rss0, rss1, rss2);
  for (const auto& [text, n] : count.Messages) std::cout << fmt::format("  {} x {}\n", n, text);
  return count.Lost.load() == 0 ? 0 : 1;
}
