// The packet walk of every provider (WriteQueryPacket): past a number of rows it reads on the
// caller's thread and writes the packet on a second one. The packet, the row count, the log
// line and every failure must be what the walk on one thread gives. Built as a program of its
// own so that ThreadSanitizer runs it (label tsan).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/fieldtype.h"
#include "database/dblog.h"
#include "database/drivers/providertable.h"
#include "database/drivers/sqlite/sqliteprovider.h"
#include "database/paramscan.h"
#include "database/provider/provider.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kOneThread = std::numeric_limits<std::size_t>::max();

struct TWalk {
  bool Failed = false;
  std::string Packet;  // or the failure's message
  std::int32_t Rows = -1;
  std::vector<std::string> Log;
};

TWalk Walk(TVLProviderQuery& AQuery, std::size_t APipelineRows) {
  TWalk w;
  int owner = 0;
  SetDatabaseLog(&owner, [&w](std::string_view t) { w.Log.emplace_back(t); });
  try {
    TVLPacket pieces;
    w.Rows = WriteQueryPacket(AQuery, TVLPacketFlavor::UniDAC, pieces, APipelineRows);
    TBytes packet;
    pieces.Join(packet);
    w.Packet.assign(packet.begin(), packet.end());
  } catch (const TVLError& e) {
    w.Failed = true;
    w.Packet = e.what();
    AQuery.Close();
  }
  ClearDatabaseLog(&owner);
  return w;
}

// Against a real SQLite file: rows with entities, NULLs, blobs, floats, dates, text that is not
// valid UTF-8 (the log line names its first row, which the second thread wrote), values larger
// than a hand-over's buffer, and a statement that fails while stepping.
TEST(WriteQueryPacket, WritingOnASecondThreadGivesTheSamePacket) {
  char tmpl[] = "/tmp/velmora_walk_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  {
    auto provider = NewSQLiteProvider();
    TVLConnSettings s;
    s.ProviderName = "SQLite";
    s.HasDatabase = true;
    s.Options = {"SQLite.UseUnicode=True"};  // text as stored, invalid bytes included
    s.Database = "file:" + (dir / "walk.db").string() + "?mode=rwc";
    provider->Connect(s);
    const TVLSQLDialect& dialect = FindProvider("SQLite")->Dialect;
    auto run = [&](const std::string& sql) {
      auto q = provider->Prepare(ScanSQL(sql, dialect));
      q->Bind({});
      q->Execute();
    };
    run("CREATE TABLE t (id INTEGER NOT NULL, name VARCHAR(40), price DOUBLE, stamp DATETIME, "
        "data BLOB, note TEXT)");
    run("INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
        "WHERE x < 9000) SELECT x, 'Kim & Lee <' || x || '> \"q\"', x * 1.25, "
        "datetime('2026-01-01', '+' || x || ' minutes'), "
        "CASE WHEN x % 5 = 0 THEN NULL ELSE CAST(x AS BLOB) END, "
        "CASE WHEN x % 7 = 0 THEN NULL "
        "WHEN x = 5000 THEN CAST(x'41FF42' AS TEXT) "
        "WHEN x = 6001 THEN printf('%.*c', 600000, 'w') "
        "WHEN x % 1500 = 0 THEN printf('%.*c', 200000, 'v') ELSE '한글 ' || x END FROM c");
    struct TCase {
      std::string SQL;
      std::int32_t Rows;  // -1: fails
    };
    const TCase cases[] = {
        {"SELECT * FROM t ORDER BY id", 9000},
        {"SELECT id, note FROM t WHERE id <= 4097 ORDER BY id", 4097},
        {"SELECT id FROM t WHERE id < 0", 0},
        {"SELECT id, CASE WHEN id = 6000 THEN abs(-9223372036854775807 - 1) ELSE id END AS v "
         "FROM t",  // fails in the 6000th step
         -1},
    };
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.SQL);
      auto q = provider->Prepare(ScanSQL(c.SQL, dialect));
      auto open = [&q] {
        q->Bind({});
        q->Open();
      };
      open();
      const TWalk one = Walk(*q, kOneThread);
      EXPECT_EQ(one.Failed, c.Rows < 0) << one.Packet.substr(0, 200);
      if (c.Rows >= 0) {
        EXPECT_EQ(one.Rows, c.Rows);
      }
      for (std::size_t after :
           {std::size_t{0}, std::size_t{1}, kPipelineRows, std::size_t{8999}, std::size_t{9000}}) {
        SCOPED_TRACE(after);
        open();
        const TWalk two = Walk(*q, after);
        EXPECT_EQ(two.Failed, one.Failed);
        EXPECT_EQ(two.Rows, one.Rows);
        EXPECT_TRUE(two.Packet == one.Packet) << two.Packet.substr(0, 200);
        EXPECT_EQ(two.Log, one.Log);
      }
      if (c.Rows == 9000) {
        ASSERT_EQ(one.Log.size(), 1u);
        EXPECT_NE(one.Log[0].find("row 5000"), std::string::npos) << one.Log[0];
      }
    }
    if (::testing::Test::HasFailure()) std::cerr << "in " << dir << '\n';
  }
  fs::remove_all(dir);
}

// A result made up row by row, for the failures no server gives at a chosen row: the packet
// writer refusing a value (a time outside the day, as a MariaDB TIME column may hold) and the
// client library failing in the middle of the rows.
class TMadeRows : public TVLProviderQuery {
 public:
  TMadeRows(std::int64_t ARows, std::int64_t ABadTimeAt, std::int64_t AFailAt)
      : FRows(ARows), FBadTimeAt(ABadTimeAt), FFailAt(AFailAt) {}
  void Bind(std::span<const TVLParamValue>) override {}
  std::int64_t Execute() override { return 0; }
  void Open() override { FRead = 0; }
  std::span<const TVLColumn> Columns() const override { return FColumns; }
  bool Next(TVLCell* ACells) override {
    if (FRead == FRows) return false;
    ++FRead;
    if (FRead == FFailAt) throw TVLError("lost connection in row " + std::to_string(FRead), 2013);
    FText = "text " + std::string(static_cast<std::size_t>(FRead % 50), '&');
    if (FRead == FRows / 2) FText.assign(1 << 20, 'x');  // larger than a hand-over's buffer
    ACells[0] = TVLCell{TVLCellKind::Integer, FRead, 0, {}};
    ACells[1] = TVLCell{TVLCellKind::Text, 0, 0, FText};
    ACells[2] = TVLCell{
        TVLCellKind::Time, FRead == FBadTimeAt ? 25 * 3600000 : FRead * 1000 % 86400000, 0, {}};
    ACells[3] = FRead % 3 == 0 ? TVLCell{} : TVLCell{TVLCellKind::Float, 0, FRead / 8.0, {}};
    return true;
  }
  void Close() noexcept override {}
  std::int64_t Read() const { return FRead; }

 private:
  const std::vector<TVLColumn> FColumns = {{"ID", ftInteger, true, false, 0},
                                           {"T", ftString, false, false, 0},
                                           {"TM", ftTime, false, false, 0},
                                           {"F", ftFloat, false, false, 0}};
  std::int64_t FRows, FBadTimeAt, FFailAt;
  std::int64_t FRead = 0;
  std::string FText;
};

TEST(WriteQueryPacket, AFailureOnEitherThreadIsTheOneThreadsFailure) {
  constexpr std::int64_t kRows = 20000;
  // How far the reading may run ahead of a failed writer: the hand-overs in flight.
  constexpr std::int64_t kAhead = 3 * 256 + 1;
  struct TCase {
    std::int64_t BadTimeAt, FailAt;
  };
  const TCase cases[] = {{0, 0},    {10, 0},    {5000, 0},    {kRows, 0},  {0, 10},
                         {0, 9000}, {0, kRows}, {9000, 9001}, {9001, 9000}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "bad time at " << c.BadTimeAt << ", fails at " << c.FailAt);
    TMadeRows ref(kRows, c.BadTimeAt, c.FailAt);
    ref.Open();
    const TWalk one = Walk(ref, kOneThread);
    EXPECT_EQ(one.Failed, c.BadTimeAt > 0 || c.FailAt > 0);
    for (std::size_t after : {std::size_t{0}, kPipelineRows}) {
      SCOPED_TRACE(after);
      TMadeRows q(kRows, c.BadTimeAt, c.FailAt);
      q.Open();
      const TWalk two = Walk(q, after);
      EXPECT_EQ(two.Failed, one.Failed);
      EXPECT_EQ(two.Rows, one.Rows);
      EXPECT_TRUE(two.Packet == one.Packet) << two.Packet.substr(0, 300);
      if (c.BadTimeAt > 0 && (c.FailAt == 0 || c.BadTimeAt < c.FailAt)) {
        EXPECT_NE(two.Packet.find("\"TM\" holds the time 25:00:00"), std::string::npos);
        EXPECT_LE(q.Read(), c.BadTimeAt + kAhead);
      }
    }
  }
}

}  // namespace
}  // namespace velmora
