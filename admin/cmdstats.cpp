// velmora3-admin stats: the figures of the manager's live panel as text, from two scrapes of the
// service's /metrics.
#include <httplib.h>

#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "admin/commands.h"
#include "common/error.h"
#include "common/inifile.h"
#include "common/promtext.h"
#include "common/settings.h"

namespace velmora {

namespace {

// The /metrics answer of AHost:APort; raises TVLError when there is none.
std::string Scrape(const std::string& AHost, int APort) {
  // The client waits 5 seconds to connect and 10 seconds to read.
  httplib::Client client(AHost, APort);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(10, 0);
  const auto res = client.Get("/metrics");
  // No response at all yields the library's error text, and any status other than 200 is refused
  // as well.
  if (!res)
    throw TVLError("Cannot read http://" + AHost + ":" + std::to_string(APort) +
                       "/metrics: " + httplib::to_string(res.error()),
                   -1);
  if (res->status != 200)
    throw TVLError("http://" + AHost + ":" + std::to_string(APort) + "/metrics answered " +
                       std::to_string(res->status),
                   -1);
  return res->body;
}

}  // namespace

int CmdStats(TAdminContext& ACtx, const std::string& AHost, int APort, double AInterval) {
  std::string host = AHost;
  int port = APort;
  // The settings are read only when the host or the port is missing from the command line; --port
  // 0 counts as missing.
  if (host.empty() || port == 0) {
    const TVLIniFile ini(ACtx.IniFile());
    if (host.empty())
      host = ini.ReadString(kSetupSection, SetupKey("MetricsAddress").Key,
                            std::string(SetupKey("MetricsAddress").Text));
    // An empty MetricsAddress in the file falls back to the key's default text, just like a
    // missing key.
    if (host.empty()) host = SetupKey("MetricsAddress").Text;
    // An endpoint bound to every address is reached on the loopback address.
    if (host == "0.0.0.0" || host == "::") host = "127.0.0.1";
    if (port == 0)
      port = ini.ReadInteger(kSetupSection, SetupKey("MetricsPort").Key,
                             SetupKey("MetricsPort").Number);
  }
  // A MetricsPort of 0 or below reads as an endpoint that is switched off.
  if (port <= 0 || port > 65535)
    throw TVLError("The metrics endpoint is off (settings key MetricsPort is " +
                   std::to_string(port) + "); set it, or give --port");
  // Written as !(AInterval > 0) so that NaN is refused too.
  if (!(AInterval > 0) || AInterval > 3600)
    throw TVLError("The interval must be more than 0 and at most 3600 seconds");

  // Time is measured from before the first scrape to after the second, so the rates divide by the
  // real span: with --interval 1 and two 50 ms scrapes, seconds is about 1.1.
  const auto t0 = std::chrono::steady_clock::now();
  const auto first = ParseMetricsText(Scrape(host, port));
  std::this_thread::sleep_for(std::chrono::duration<double>(AInterval));
  const auto second = ParseMetricsText(Scrape(host, port));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const TVLStatsFigures f = StatsBetween(first, second, seconds);

  auto& o = ACtx.Out;
  o << fmt::format("state                {}\n", f.Draining ? "draining"
                                                : f.Ready  ? "ready"
                                                           : "not ready");
  o << fmt::format("open sessions        {:.0f}\n", f.OpenSessions);
  o << fmt::format("commands running     {:.0f}\n", f.InFlight);
  o << fmt::format("commands per second  {:.1f}\n", f.CommandsPerSecond);
  o << fmt::format("errors per second    {:.1f}\n", f.ErrorsPerSecond);
  // P99 is optional and given in seconds; 0.0123 prints as 12.300 ms, and a missing value prints
  // as a dash.
  o << fmt::format("p99 latency          {}\n",
                   f.P99 ? fmt::format("{:.3f} ms", *f.P99 * 1000) : std::string("-"));
  o << fmt::format("over                 {:.1f} s\n", f.Seconds);
  o << fmt::format("commands total       {:.0f}\n", f.CommandsTotal);
  o << fmt::format("errors total         {:.0f}\n", f.ErrorsTotal);
  o << fmt::format("connect failures     {:.0f}\n", f.DbConnectFailuresTotal);
  // The pool section appears only when the metrics hold pool figures; an empty database name
  // prints as a dash.
  if (!f.Pools.empty()) {
    o << "pools (connection ID, database: size, in use, idle, waiting, connects, time-outs, p99 "
         "wait)\n";
    for (const TVLPoolFigures& p : f.Pools)
      o << fmt::format("  {}, {}: {:.0f}, {:.0f}, {:.0f}, {:.0f}, {:.0f}, {:.0f}, {}\n", p.ConnID,
                       p.Database.empty() ? std::string("-") : p.Database, p.Size, p.InUse, p.Idle,
                       p.Waiting, p.ConnectsTotal, p.TimeoutsTotal,
                       p.WaitP99 ? fmt::format("{:.3f} ms", *p.WaitP99 * 1000) : std::string("-"));
  }
  return kExitOk;
}

}  // namespace velmora
