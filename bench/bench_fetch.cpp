// Fetch of a 1,000,000-row, 8-column SQLite table into a data packet, against the floor: a
// plain loop that steps the same statement and copies every column's text into one buffer.
// Also the escaping writer and Base64 alone, and the peak memory of Fetch against the packet.
//
// The floor talks to libsqlite3 directly on purpose: it is what Fetch is measured against.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "database/backends/vlunidac.h"
#include "database/datapacket.h"

namespace {

constexpr int kRows = 1000000;
const char* const kPath = "/tmp/velmora_bench_fetch.db";
const char* const kQuery = "SELECT id, qty, price, rate, name, note, stamp, tag FROM t";

void Check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

// Builds the table once; later runs reuse the file when it holds all rows.
void EnsureTable() {
  sqlite3* db = nullptr;
  Check(sqlite3_open(kPath, &db), db);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) == kRows) {
    sqlite3_finalize(st);
    sqlite3_close(db);
    return;
  }
  sqlite3_finalize(st);
  Check(sqlite3_exec(db,
                     "DROP TABLE IF EXISTS t;"
                     "CREATE TABLE t (id INTEGER NOT NULL, qty BIGINT, price DOUBLE, rate REAL,"
                     " name VARCHAR(40), note VARCHAR(400), stamp DATETIME, tag BLOB);"
                     "PRAGMA synchronous = OFF; BEGIN",
                     nullptr, nullptr, nullptr),
        db);
  Check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)", -1, &st,
                           nullptr),
        db);
  std::mt19937_64 rng(42);
  const std::string note =
      "Delivered to \"Main Street\" store & checked <ok>; the customer's note says the box was "
      "fine, the invoice follows by mail. 한글 텍스트도 들어 있습니다.";
  for (int i = 0; i < kRows; ++i) {
    const std::string name = "Kim & Lee <" + std::to_string(i % 1000) + ">";
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "20%02d-%02d-%02d %02d:%02d:%02d.%03d", i % 30, i % 12 + 1,
                  i % 28 + 1, i % 24, i % 60, (i / 7) % 60, i % 1000);
    std::uint8_t tag[16];
    for (auto& b : tag) b = static_cast<std::uint8_t>(rng());
    sqlite3_bind_int64(st, 1, i);
    sqlite3_bind_int64(st, 2, static_cast<sqlite3_int64>(rng() % 100000000000ULL));
    sqlite3_bind_double(st, 3, static_cast<double>(rng() % 10000000) / 100.0);
    sqlite3_bind_double(st, 4, static_cast<double>(rng()) / 1e19);
    sqlite3_bind_text(st, 5, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 6, note.data(), static_cast<int>(note.size() - (i % 40)), SQLITE_STATIC);
    sqlite3_bind_text(st, 7, stamp, -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 8, tag, sizeof tag, SQLITE_TRANSIENT);
    Check(sqlite3_step(st), db);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_close(db);
}

long ProcStatusKb(const char* AKey) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(AKey, 0) == 0) return std::stol(line.substr(std::strlen(AKey)));
  return -1;
}

// (a) The floor: step and copy every column's text into one growing buffer.
void BM_Floor(benchmark::State& state) {
  EnsureTable();
  sqlite3* db = nullptr;
  sqlite3_open_v2(kPath, &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(db, kQuery, -1, &st, nullptr), db);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string buffer;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < 8; ++c) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        buffer.append(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, c)));
      }
    }
    sqlite3_reset(st);
    bytes = buffer.size();
    benchmark::DoNotOptimize(buffer.data());
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["rows"] = kRows;
}

// (b) Fetch producing the packet, with the peak memory it adds against the packet's size: joined
// into one array (Arg 0, Fetch), or kept as the pieces the service sends (Arg 1, FetchPacket).
void BM_Fetch(benchmark::State& state) {
  const bool pieces = state.range(0) == 1;
  EnsureTable();
  velmora::TVLDBParam p;
  p.ProviderName = "SQLite";
  p.Database = kPath;
  velmora::TVLUniDAC db;
  db.SetDBParams(p);
  db.Connect();
  std::size_t bytes = 0;
  double peakRatio = 0;
  for (auto _ : state) {
    state.PauseTiming();
    velmora::TBytes packet;
    velmora::TVLPacket parts;
    std::string error;
    std::int32_t cxt = 0;
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak resident size
    const long before = ProcStatusKb("VmRSS:");
    state.ResumeTiming();
    db.SetSQLText(kQuery);
    const std::int32_t n =
        pieces ? db.FetchPacket(parts, error, cxt) : db.Fetch(packet, error, cxt);
    state.PauseTiming();
    if (n != kRows) state.SkipWithError(error.c_str());
    const long peak = ProcStatusKb("VmHWM:");
    bytes = pieces ? parts.Size() : packet.size();
    peakRatio = static_cast<double>(peak - before) * 1024.0 / static_cast<double>(bytes);
    velmora::TBytes().swap(packet);
    parts.Clear();
    state.ResumeTiming();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["rows"] = kRows;
  state.counters["peak_per_packet_byte"] = peakRatio;
}

// Text with an entity every few words (the hard case, AKind 1), none (plain prose with some
// Korean words, 0), plain ASCII (2), or Korean only (3). Always whole UTF-8 characters.
std::string SampleText(std::size_t n, int AKind = 1) {
  std::mt19937 rng(7);
  const char* words[] = {"alpha ", "beta ",  "gamma & delta ", "\"quoted\" ",
                         "<tag> ", "omega ", "한글 ",          "value=42; "};
  const char* plain[] = {"alpha ", "beta ", "gamma ",     "delta ",
                         "omega ", "한글 ", "value=42; ", "x "};
  const char* ascii[] = {"alpha ", "beta ",   "gamma ",     "delta ",
                         "omega ", "hangul ", "value=42; ", "x "};
  const char* korean[] = {"가나다 ",    "한글 ", "텍스트도 ", "들어 ",
                          "있습니다. ", "값 ",   "사과 ",     "배 "};
  const char* const* set = AKind == 1 ? words : AKind == 0 ? plain : AKind == 2 ? ascii : korean;
  std::string s;
  while (s.size() < n) s += set[rng() % 8];
  while (s.size() > n && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
  s.resize(n);
  return s;
}

void BM_EscapeXml(benchmark::State& state) {
  const std::string text =
      SampleText(static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(1)));
  std::vector<char> out(text.size() * 6 + 8);
  std::size_t written = 0;
  for (auto _ : state) {
    written = static_cast<std::size_t>(velmora::EscapeXmlTo(out.data(), text) - out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * written));  // output
}

void BM_Base64(benchmark::State& state) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)));
  std::mt19937 rng(9);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  std::vector<char> out(velmora::Base64Length(data.size()));
  for (auto _ : state) {
    velmora::Base64EncodeTo(out.data(), data);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));  // output
}

void BM_FormatGeneralFloat(benchmark::State& state) {
  std::mt19937_64 rng(3);
  std::vector<double> values(4096);
  for (auto& v : values) v = static_cast<double>(rng() % 100000000) / 100.0;
  char buf[32];
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(velmora::FormatGeneralFloatTo(buf, values[i++ & 4095]));
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Fetch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EscapeXml)
    ->Args({64, 1})
    ->Args({1 << 20, 1})
    ->Args({1 << 20, 0})
    ->Args({1 << 20, 2})
    ->Args({1 << 20, 3});
BENCHMARK(BM_Base64)->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_FormatGeneralFloat);

BENCHMARK_MAIN();
