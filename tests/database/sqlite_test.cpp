// The UniDAC backend with the "SQLite" provider against real database files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>
#include <variant>

#include "common/codepage.h"
#include "common/error.h"
#include "database/backends/vlunidac.h"
#include "database/drivers/sqlite/sqliteprovider.h"
#include "database/fieldtype.h"
#include "database/vldatetime.h"
#include "paramvalues.h"

namespace velmora {
namespace {

using namespace velmora::test;
namespace fs = std::filesystem;

class SQLiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCodePage("CP949");
    char tmpl[] = "/tmp/velmora_dbtest_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    FDir = tmpl;
    FPath = FDir + "/test.db";
    FDB = Open(false);
    Exec("PRAGMA synchronous = OFF");  // the tests create many tables; durability is not tested
  }
  void TearDown() override {
    FDB.reset();
    fs::remove_all(FDir);
  }

  std::unique_ptr<TVLUniDAC> Open(bool unicode) {
    TVLDBParam p;
    p.ProviderName = "SQLite";
    p.Database = "file:" + FPath + "?mode=rwc";
    p.UseUnicode = unicode;
    auto db = std::make_unique<TVLUniDAC>();
    db->SetDBParams(p);
    db->Connect();
    return db;
  }

  std::int32_t Exec(const std::string& sql, TVLUniDAC* db = nullptr) {
    db = db ? db : FDB.get();
    db->SetSQLText(sql);
    return db->ExecSQL();
  }

  // Fetch as text; fails the test on a Fetch error.
  std::string Fetch(const std::string& sql, std::int32_t* rows = nullptr, TVLUniDAC* db = nullptr) {
    db = db ? db : FDB.get();
    db->SetSQLText(sql);
    TBytes packet;
    std::string error;
    std::int32_t cxt = 0;
    const std::int32_t n = db->Fetch(packet, error, cxt);
    EXPECT_GE(n, 0) << error;
    if (rows) *rows = n;
    return Str(packet);
  }

  static std::string Rows(const std::string& packet) {
    const auto a = packet.find("<ROWDATA>") + 9;
    return packet.substr(a, packet.find("</ROWDATA>") - a);
  }

  std::string FDir, FPath;
  std::unique_ptr<TVLUniDAC> FDB;
};

TEST_F(SQLiteTest, EveryParameterCodeRoundTrips) {
  const std::int32_t day = static_cast<std::int32_t>(DateToDayNumber(2012, 12, 27));
  const std::int32_t t = 13 * 3600000 + 34 * 60000 + 49000;
  TBytes offset = TimeStampRecord(2024, 1, 2, 3, 4, 5, 6);
  offset.insert(offset.end() - 1, {9, 0, 0, 0});
  const std::string bin("\0\x01\xFF&<\"", 6);
  struct Case {
    std::uint8_t code;
    TBytes value;
    const char* decl;
    std::string stored;  // GetStrVal of the stored value
    std::string packet;  // the value text in the packet
  } cases[] = {
      {ftString, Raw("\xC7\xD1 & <b>"), "VARCHAR(20)", "\xED\x95\x9C & <b>",
       "\xED\x95\x9C &amp; &lt;b&gt;"},
      {ftFixedChar, Raw(std::string("ab\0zz", 5)), "CHAR(5)", "ab", "ab"},
      {ftMemo, Raw("memo"), "TEXT", "memo", "bWVtbw=="},
      {ftSmallint, Value<std::int16_t>(-32768), "SMALLINT", "-32768", "-32768"},
      {ftInteger, Value<std::int32_t>(2147483647), "INTEGER", "2147483647", "2147483647"},
      {ftAutoInc, Value<std::int32_t>(-1), "INT", "-1", "-1"},
      {ftWord, Value<std::uint16_t>(65535), "INTEGER", "65535", "65535"},
      {ftBoolean, Value<std::uint16_t>(2), "BOOLEAN", "1", "True"},
      {ftBoolean, Value<std::uint16_t>(0), "BOOLEAN", "0", "False"},
      {ftFloat, Value(-2.5e-7), "DOUBLE", "-2.5E-7", "-2.5E-7"},
      {ftCurrency, Value(1.23456), "MONEY", "1.2346", "1.2346"},
      {ftCurrency, Value(12.0), "CURRENCY", "12", "12"},
      {ftBCD, BcdRecord("-12.50"), "MONEY", "-12.5", "-12.5"},
      {ftDate, Value<std::int32_t>(day), "DATE", "2012-12-27", "20121227"},
      {ftTime, Value<std::int32_t>(t + 999), "TIME", "13:34:49.999", "133449"},
      {ftDateTime, Value(day * 86400000.0 + t + 5), "DATETIME", "2012-12-27 13:34:49.005",
       "20121227T13:34:4905"},
      {ftDateTime, Value(day * 86400000.0), "TIMESTAMP", "2012-12-27 00:00:00", "20121227"},
      {ftBlob, Raw(bin), "BLOB", bin, "AAH/Jjwi"},
      {ftGraphic, Raw(""), "BLOB", "", ""},
      {ftFmtMemo, Raw("x"), "BLOB", "x", "eA=="},
      {ftParadoxOle, Raw("ab"), "BLOB", "ab", "YWI="},
      {ftDBaseOle, Raw("abc"), "BLOB", "abc", "YWJj"},
      {ftTypedBinary, Raw(std::string(1, '\0')), "BLOB", std::string(1, '\0'), "AA=="},
      {ftOraBlob, Raw(std::string(1, '\0')), "BLOB", std::string(1, '\0'), "AA=="},
      {ftOraClob, Raw("clob"), "BLOB", "clob", "Y2xvYg=="},
      {ftCursor, Value<std::int32_t>(5), "INTEGER", "0", "0"},
      {ftWideString, Utf16(u"\uD55C\uAE00\""), "NVARCHAR(10)", "\xED\x95\x9C\xEA\xB8\x80\"",
       "\xED\x95\x9C\xEA\xB8\x80&quot;"},
      {ftFixedWideChar, Utf16(u"xy"), "NCHAR(4)", "xy", "xy"},
      {ftWideMemo, Utf16(u"w"), "TEXT", "w", "dw=="},
      {ftLargeint, Value<std::int64_t>(INT64_MIN), "BIGINT", "-9223372036854775808",
       "-9223372036854775808"},
      {ftTimeStamp, TimeStampRecord(1999, 12, 31, 23, 59, 59, 7), "TIMESTAMP",
       "1999-12-31 23:59:59.007", "19991231T23:59:5907"},
      {ftFMTBcd, BcdRecord("12345.6789"), "NUMERIC", "12345.6789", "12345.6789"},
      {ftFMTBcd, BcdRecord("-0.10"), "VARCHAR(10)", "-0.10", "-0.10"},
      {ftLongWord, Value<std::uint32_t>(4294967295u), "BIGINT", "4294967295", "4294967295"},
      {ftShortint, Value<std::int8_t>(-128), "SMALLINT", "-128", "-128"},
      {ftByte, Value<std::uint8_t>(255), "SMALLINT", "255", "255"},
      {ftTimeStampOffset, offset, "TIMESTAMP", "2024-01-02 03:04:05.006+09:00",
       "20240102T03:04:0506"},
      {ftSingle, Value(1.25f), "REAL", "1.25", "1.25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(FieldTypeName(c.code)) + " into " + c.decl);
    Exec("DROP TABLE IF EXISTS t");
    Exec(std::string("CREATE TABLE t (v ") + c.decl + ")");
    FDB->SetSQLText("INSERT INTO t VALUES (:v)");
    FDB->SetParams(0, c.code, c.value, SizeOf(c.value));
    EXPECT_EQ(FDB->ExecSQL(), 1);

    FDB->SetSQLText("SELECT v FROM t");
    std::string error;
    std::int32_t cxt = -1;
    EXPECT_EQ(FDB->GetStrVal(error, cxt), c.stored);
    EXPECT_EQ(error, "");
    EXPECT_EQ(Rows(Fetch("SELECT v FROM t")), "<ROW v=\"" + c.packet + "\"/>");

    // The null marker leaves every non-blob code NULL; blob kinds keep the one byte.
    Exec("DELETE FROM t");
    const TBytes zero = Raw(std::string(1, '\0'));
    FDB->SetSQLText("INSERT INTO t VALUES (:v)");
    FDB->SetParams(0, c.code, zero, 1);
    FDB->ExecSQL();
    const bool blob = IsBlobKind(c.code) || IsLargeObjectKind(c.code);
    EXPECT_EQ(Rows(Fetch("SELECT v IS NULL FROM t")),
              blob ? "<ROW v_x0020_IS_x0020_NULL=\"0\"/>" : "<ROW v_x0020_IS_x0020_NULL=\"1\"/>");
  }
}

TEST_F(SQLiteTest, RefusedParametersAndIndexes) {
  Exec("CREATE TABLE t (a INTEGER, b TEXT)");
  FDB->SetSQLText("INSERT INTO t VALUES (:first, :second)");
  const TBytes v = Value<std::int32_t>(1);
  auto message = [&](std::int32_t index, std::uint8_t code, const TBytes& buf, std::int32_t size) {
    try {
      FDB->SetParams(index, code, buf, size);
    } catch (const TVLError& e) {
      return std::string(e.what());
    }
    return std::string("(accepted)");
  };
  EXPECT_EQ(message(0, ftUnknown, v, 4), "Field 'first' is of an unknown type");
  EXPECT_EQ(message(1, ftBytes, v, 4), "Field 'second' is of an unsupported type");
  EXPECT_EQ(message(1, ftGuid, v, 4), "Field 'second' is of an unsupported type");
  EXPECT_EQ(message(2, ftInteger, v, 4),
            "List index out of bounds (2): the statement has 2 parameter(s)");
  EXPECT_EQ(message(-1, ftInteger, v, 4),
            "List index out of bounds (-1): the statement has 2 parameter(s)");
  EXPECT_NE(message(0, ftLargeint, v, 4).find("its type needs 8"), std::string::npos);
  // A refused value leaves the parameter NULL.
  FDB->SetParams(0, ftInteger, v, 4);
  EXPECT_THROW(FDB->SetParams(0, ftFloat, v, 4), TVLError);
  EXPECT_EQ(FDB->ParamValue(0).Kind, TVLValueKind::Null);
  EXPECT_EQ(FDB->ExecSQL(), 1);
  EXPECT_EQ(Rows(Fetch("SELECT a, b FROM t")), "<ROW />");
}

TEST_F(SQLiteTest, RepeatedNamesAndStatementState) {
  FDB->SetSQLText("SELECT :a + :b * 10 + :A * 100 AS r");
  EXPECT_EQ(FDB->ParamNames(), (std::vector<std::string>{"a", "b"}));
  const TBytes one = Value<std::int32_t>(1), two = Value<std::int32_t>(2);
  FDB->SetParams(0, ftInteger, one, 4);
  FDB->SetParams(1, ftInteger, two, 4);
  std::string error;
  std::int32_t cxt;
  EXPECT_EQ(FDB->GetStrVal(error, cxt), "121");
  // Text and values stay until the next SetSQLText; running again gives the same.
  EXPECT_EQ(FDB->GetStrVal(error, cxt), "121");
  EXPECT_EQ(FDB->GetSQLText(), "SELECT :a + :b * 10 + :A * 100 AS r");
  // All parameters start NULL after SetSQLText.
  FDB->SetSQLText("SELECT :x IS NULL");
  EXPECT_EQ(FDB->GetStrVal(error, cxt), "1");
  // ':' inside literals and '::' are not parameters.
  FDB->SetSQLText("SELECT ':x' || \"::\" FROM (SELECT 1 AS \"::\")");
  EXPECT_TRUE(FDB->ParamNames().empty());
  EXPECT_EQ(FDB->GetStrVal(error, cxt), ":x1");
}

TEST_F(SQLiteTest, ColumnDescriptions) {
  Exec(
      "CREATE TABLE k (i INT NOT NULL, ii INTEGER PRIMARY KEY, bi BIGINT, si SMALLINT, bo BOOLEAN,"
      " r REAL, d DOUBLE PRECISION, f FLOAT, m MONEY, c CURRENCY, dt DATE, tm TIME,"
      " dtm DATETIME, ts TIMESTAMP, ch CHAR(3) NOT NULL, nch NCHAR(2), vc VARCHAR(20),"
      " nvc NVARCHAR(7), bl BLOB, tx TEXT, nu NUMERIC(10,2), ui UNSIGNED BIG INT, js JSON, nt)");
  const std::string p = Fetch("SELECT *, count(*) AS n, 'x' AS s, 1.5 AS e FROM k");
  auto field = [&p](const std::string& name) {
    const auto a = p.find("<FIELD attrname=\"" + name + "\"");
    return a == std::string::npos ? std::string() : p.substr(a, p.find("/>", a) + 2 - a);
  };
  auto expect = [&](const std::string& name, const std::string& piece, bool required, int width) {
    EXPECT_EQ(field(name), "<FIELD attrname=\"" + name + "\" " + piece + "required=\"" +
                               (required ? "true" : "false") + "\" WIDTH=\"" +
                               std::to_string(width) + "\"/>");
  };
  const std::string str = "fieldtype=\"string\" ",
                    memo = "fieldtype=\"bin.hex\" SUBTYPE=\"TypedBinary\" ";
  expect("i", "fieldtype=\"int\" ", true, 0);
  expect("ii", "fieldtype=\"int\" ", false, 0);
  expect("bi", "fieldtype=\"i8\" ", false, 0);
  expect("si", "fieldtype=\"i2\" ", false, 0);
  expect("bo", "fieldtype=\"boolean\" ", false, 0);
  for (const char* n : {"r", "d", "f", "nu", "js"}) expect(n, "fieldtype=\"r8\" ", false, 0);
  expect("m", "fieldtype=\"i8\" ", false, 0);
  expect("c", "fieldtype=\"i8\" ", false, 0);
  expect("dt", "fieldtype=\"date\" ", false, 0);
  expect("tm", "fieldtype=\"time\" ", false, 0);
  expect("dtm", "fieldtype=\"datetime\" ", false, 0);
  expect("ts", "fieldtype=\"datetime\" ", false, 0);
  expect("ch", str + "SUBTYPE=\"FixedChar\" ", true, 3);
  expect("nch", str + "SUBTYPE=\"FixedChar\" ", false, 2);
  expect("vc", str, false, 20);
  expect("nvc", str, false, 7);
  expect("bl", memo, false, 0);
  expect("tx", memo, false, 0);
  expect("ui", "fieldtype=\"i8\" ", false, 0);
  expect("n", "fieldtype=\"i8\" ", false, 0);  // expression: by the first row's storage class
  expect("s", memo, false, 0);
  expect("nt", memo, false, 0);  // no declared type and no row: as TEXT
  expect("e", "fieldtype=\"r8\" ", false, 0);

  // With UseUnicode, variable text is WideString and TEXT is WideMemo (a string in the packet).
  auto u = Open(true);
  Exec("INSERT INTO k (i, ch, tx) VALUES (1, 'abc', 'long <text>')", u.get());
  const std::string q = Fetch("SELECT vc, tx FROM k", nullptr, u.get());
  EXPECT_NE(q.find("<FIELD attrname=\"vc\" fieldtype=\"string\" required=\"false\" WIDTH=\"20\"/>"),
            std::string::npos);
  EXPECT_NE(q.find("<FIELD attrname=\"tx\" fieldtype=\"string\" required=\"false\" WIDTH=\"0\"/>"),
            std::string::npos);
  EXPECT_EQ(Rows(q), "<ROW tx=\"long &lt;text&gt;\"/>");
}

TEST_F(SQLiteTest, ValuesWhoseStorageDiffersFromTheDeclaration) {
  Exec("CREATE TABLE x (i INTEGER, d DATE, dt DATETIME, b BOOLEAN, v VARCHAR(5))");
  Exec("INSERT INTO x VALUES ('abc', 'not a date', 2459000.5, 'yes', 12345678)");
  EXPECT_EQ(Rows(Fetch("SELECT * FROM x")),
            "<ROW i=\"abc\" d=\"not a date\" dt=\"2459000.5\" b=\"True\" v=\"12345678\"/>");
}

TEST_F(SQLiteTest, FetchResults) {
  Exec("CREATE TABLE emp (ID INTEGER NOT NULL, NAME VARCHAR(20))");
  std::int32_t rows = -1;
  const std::string empty = Fetch("SELECT * FROM emp", &rows);
  EXPECT_EQ(rows, 0);
  EXPECT_NE(empty.find("<ROWDATA></ROWDATA></DATAPACKET>"), std::string::npos);

  // The worked example, through a real table.
  Exec("INSERT INTO emp VALUES (1, 'A&B'), (2, NULL)");
  EXPECT_EQ(Fetch("SELECT ID, NAME FROM emp ORDER BY ID", &rows),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
            "<DATAPACKET Version=\"2.0\"><METADATA><FIELDS>"
            "<FIELD attrname=\"ID\" fieldtype=\"int\" required=\"true\" WIDTH=\"0\"/>"
            "<FIELD attrname=\"NAME\" fieldtype=\"string\" required=\"false\" WIDTH=\"20\"/>"
            "</FIELDS><PARAMS LCID=\"0\"/></METADATA><ROWDATA>"
            "<ROW ID=\"1\" NAME=\"A&amp;B\"/><ROW ID=\"2\" /></ROWDATA></DATAPACKET>");
  EXPECT_EQ(rows, 2);

  // A failing statement: -1, the database's message and number; the object stays usable.
  FDB->SetSQLText("SELECT * FROM missing");
  TBytes packet;
  std::string error;
  std::int32_t cxt = 0;
  EXPECT_EQ(FDB->Fetch(packet, error, cxt), -1);
  EXPECT_EQ(error, "no such table: missing");
  EXPECT_EQ(cxt, 1);
  FDB->SetSQLText("SELECT 1/0.0, abs(-9223372036854775807 - 1)");  // fails while stepping
  EXPECT_EQ(FDB->Fetch(packet, error, cxt), -1);
  EXPECT_EQ(error, "integer overflow");
  EXPECT_EQ(Rows(Fetch("SELECT count(*) AS n FROM emp")), "<ROW n=\"2\"/>");
  // Only one statement per text: the rest would silently not run.
  FDB->SetSQLText("SELECT 1; DELETE FROM emp");
  EXPECT_EQ(FDB->Fetch(packet, error, cxt), -1);
  EXPECT_NE(error.find("one statement"), std::string::npos);
  EXPECT_THROW(Exec("DELETE FROM emp; DELETE FROM emp"), TVLError);
  EXPECT_EQ(Exec("DELETE FROM emp WHERE ID = 3; -- done\n"), 0);
  EXPECT_THROW(Exec("   "), TVLError);
}

// A kept query that reads only, outside a transaction, runs in steps on the caller's thread
// (StartFetch Ready, FinishFetch), bounded in work: one that would pass the bound (virtual
// machine steps, rows, bytes, a lock held by another connection) is given up with nothing
// taken effect (kFetchOnThread), and Fetch then gives exactly what a plain Fetch gives; a text
// that passed the bound of work runs with Fetch from then on. A new text (preparing it may wait for
// a lock), writes and queries inside a transaction never start in steps.
TEST_F(SQLiteTest, QuickRunsAndWhatTheyGiveUp) {
  Exec("CREATE TABLE q (id INTEGER PRIMARY KEY, name TEXT)");
  Exec("INSERT INTO q VALUES (1, 'one'), (2, 'two')");
  struct TRun {
    TVLFetchStart Start = TVLFetchStart::NotAsync;
    std::int32_t Finish = 0;  // FinishFetch's answer when Ready
    std::int32_t Rows = 0;    // the rows of the result in the end (Fetch after a give-up)
    std::string Packet, Error;
  };
  // The caller's side of an O: in steps when it can, with Fetch (on "a thread") when not.
  const auto run = [&](const std::string& sql, bool fetchAfter = true) {
    FDB->SetSQLText(sql);
    TRun r;
    TVLFetchWait wait;
    r.Start = FDB->StartFetch(wait);
    EXPECT_NE(r.Start, TVLFetchStart::Waiting);  // there is no socket to wait for
    TBytes packet;
    std::int32_t cxt = 0;
    r.Rows = r.Finish =
        r.Start == TVLFetchStart::Ready ? FDB->FinishFetch(packet, r.Error, cxt) : kFetchOnThread;
    if (r.Rows == kFetchOnThread && fetchAfter) {
      EXPECT_EQ(r.Error, "");
      r.Rows = FDB->Fetch(packet, r.Error, cxt);
    }
    r.Packet = Str(packet);
    return r;
  };
  const auto plain = [&](const std::string& sql) {
    auto other = Open(false);
    std::int32_t rows = -1;
    const std::string packet = Fetch(sql, &rows, other.get());
    return std::make_pair(rows, packet);
  };
  const std::string manyOps =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300000) "
      "SELECT count(*) AS n, sum(x) AS s FROM c";
  const std::string manyRows =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2500) "
      "SELECT x FROM c";
  const std::string manyBytes = "SELECT zeroblob(300000) AS b, 'x' AS t";
  struct TCase {
    const char* What;
    std::string SQL;
    TVLFetchStart Start;  // of the second run of the text
    bool GivenUp;
    std::int32_t Rows;
  };
  const TCase cases[] = {
      {"a one-row query", "SELECT id, name FROM q WHERE id = 2", TVLFetchStart::Ready, false, 1},
      {"no rows", "SELECT id FROM q WHERE id > 5", TVLFetchStart::Ready, false, 0},
      {"much work for one row", manyOps, TVLFetchStart::Ready, true, 1},
      {"many rows", manyRows, TVLFetchStart::Ready, true, 2500},
      {"many bytes", manyBytes, TVLFetchStart::Ready, true, 1},
      {"a write", "INSERT INTO q (name) VALUES ('new') RETURNING id", TVLFetchStart::NotAsync,
       false, 1},
      {"not kept (a pragma)", "PRAGMA user_version", TVLFetchStart::NotAsync, false, 1},
      // A statement that failed is not kept.
      {"a failure found when preparing", "SELECT * FROM missing", TVLFetchStart::NotAsync, false,
       -1},
      {"a failure while stepping", "SELECT abs(-9223372036854775807 - 1) AS a",
       TVLFetchStart::NotAsync, false, -1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const TRun first = run(c.SQL);  // a new text: never in steps
    EXPECT_EQ(first.Start, TVLFetchStart::NotAsync);
    EXPECT_EQ(first.Rows, c.Rows) << first.Error;
    const TRun r = run(c.SQL);
    EXPECT_EQ(r.Start, c.Start);
    EXPECT_EQ(r.Finish == kFetchOnThread, c.GivenUp || c.Start == TVLFetchStart::NotAsync);
    EXPECT_EQ(r.Rows, c.Rows) << r.Error;
    if (c.Start == TVLFetchStart::Ready) {
      // The same as a plain Fetch on another connection, byte for byte.
      const auto [rows, packet] = plain(c.SQL);
      EXPECT_EQ(r.Rows, rows);
      EXPECT_TRUE(r.Packet == packet);
    }
    if (c.Rows < 0) {
      EXPECT_NE(r.Error, "");
    }
  }
  EXPECT_NE(run(manyOps).Packet.find("<ROW n=\"300000\" s=\"45000150000\"/>"), std::string::npos);
  // A text given up for its work runs with Fetch from then on; others still start in steps.
  EXPECT_EQ(run(manyRows).Start, TVLFetchStart::NotAsync);
  EXPECT_EQ(run("SELECT id, name FROM q WHERE id = 2").Start, TVLFetchStart::Ready);

  // Inside a transaction nothing starts in steps.
  Exec("BEGIN");
  EXPECT_EQ(run("SELECT id, name FROM q WHERE id = 2").Start, TVLFetchStart::NotAsync);
  Exec("COMMIT");

  // A lock held by another connection ends a quick run at once (it would wait), not in a
  // failure, and a new text does not start in steps (preparing it would wait as well); Fetch
  // still waits for the lock as before, since the quick run left the busy timeout as it was.
  const std::string count = "SELECT count(*) AS n FROM q WHERE id > 1";
  EXPECT_EQ(run(count).Start, TVLFetchStart::NotAsync);
  auto writer = Open(false);
  Exec("BEGIN EXCLUSIVE", writer.get());
  const TRun locked = run(count, false);
  EXPECT_EQ(locked.Start, TVLFetchStart::Ready);
  EXPECT_EQ(locked.Finish, kFetchOnThread);
  EXPECT_EQ(run("SELECT id FROM q WHERE name = 'two'", false).Start, TVLFetchStart::NotAsync);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Exec("COMMIT", writer.get());
  });
  FDB->SetSQLText(count);
  TBytes packet;
  std::string error;
  std::int32_t cxt = 0;
  EXPECT_EQ(FDB->Fetch(packet, error, cxt), 1) << error;
  release.join();
  EXPECT_EQ(Rows(Str(packet)), "<ROW n=\"3\"/>");
  // A lock says nothing of the statement's own work: once it is gone the text runs quick again.
  const TRun after = run(count);
  EXPECT_EQ(after.Start, TVLFetchStart::Ready);
  EXPECT_EQ(after.Finish, 1);
}

TEST_F(SQLiteTest, GetStrVal) {
  Exec("CREATE TABLE v (s TEXT, n INTEGER)");
  std::string error = "x";
  std::int32_t cxt = 9;
  auto val = [&](const std::string& sql) {
    FDB->SetSQLText(sql);
    return FDB->GetStrVal(error, cxt);
  };
  EXPECT_EQ(val("SELECT s FROM v"), "1.0.0");
  EXPECT_EQ(error, "");
  EXPECT_EQ(cxt, 0);
  Exec("INSERT INTO v VALUES (NULL, 7), ('3.1.4', 8)");
  EXPECT_EQ(val("SELECT s FROM v ORDER BY n"), "");
  EXPECT_EQ(error, "");
  EXPECT_EQ(cxt, 0);
  EXPECT_EQ(val("SELECT s, n FROM v ORDER BY n DESC"), "3.1.4");
  EXPECT_EQ(val("SELECT n / 2.0 FROM v ORDER BY n"), "3.5");
  EXPECT_EQ(val("SELECT missing FROM v"), "");
  EXPECT_EQ(error, "no such column: missing");
  EXPECT_EQ(cxt, 1);
  EXPECT_EQ(val("SELECT 'ok'"), "ok");
}

TEST_F(SQLiteTest, ExecSQLCountsAndTransactions) {
  EXPECT_EQ(Exec("CREATE TABLE t (a INTEGER)"), 0);
  EXPECT_EQ(Exec("INSERT INTO t VALUES (1), (2), (3)"), 3);
  EXPECT_EQ(Exec("UPDATE t SET a = a + 1 WHERE a > 1"), 2);
  EXPECT_EQ(Exec("SELECT * FROM t"), 0);  // not the count of the last change
  EXPECT_EQ(Exec("CREATE INDEX ti ON t (a)"), 0);
  EXPECT_EQ(Exec("DELETE FROM t WHERE a = 4 RETURNING a"), 1);  // rows returned are stepped over
  EXPECT_EQ(Exec("INSERT INTO t VALUES (4)"), 1);

  // Commit and Rollback without a transaction do nothing.
  EXPECT_FALSE(FDB->GetInTransaction());
  EXPECT_NO_THROW(FDB->Commit());
  EXPECT_NO_THROW(FDB->Rollback());

  FDB->BeginTransaction();
  EXPECT_TRUE(FDB->GetInTransaction());
  FDB->BeginTransaction();  // already active: nothing
  EXPECT_EQ(Exec("DELETE FROM t"), 3);
  FDB->Rollback();
  EXPECT_FALSE(FDB->GetInTransaction());
  EXPECT_EQ(Rows(Fetch("SELECT count(*) AS n FROM t")), "<ROW n=\"3\"/>");

  FDB->BeginTransaction();
  EXPECT_EQ(Exec("INSERT INTO t VALUES (9)"), 1);
  FDB->Commit();
  EXPECT_FALSE(FDB->GetInTransaction());
  auto other = Open(false);  // another connection sees the committed row
  EXPECT_EQ(Rows(Fetch("SELECT count(*) AS n FROM t", nullptr, other.get())), "<ROW n=\"4\"/>");

  // Destroying the object rolls back what is uncommitted.
  other->BeginTransaction();
  Exec("DELETE FROM t", other.get());
  other.reset();
  EXPECT_EQ(Rows(Fetch("SELECT count(*) AS n FROM t")), "<ROW n=\"4\"/>");
}

TEST_F(SQLiteTest, ConnectReopensAndDisconnectCloses) {
  Exec("CREATE TEMP TABLE tmp (a)");
  FDB->BeginTransaction();
  FDB->Connect();  // closes and opens again: the temporary table and the transaction are gone
  EXPECT_TRUE(FDB->GetConnected());
  EXPECT_FALSE(FDB->GetInTransaction());
  FDB->SetSQLText("SELECT * FROM tmp");
  TBytes packet;
  std::string error;
  std::int32_t cxt;
  EXPECT_EQ(FDB->Fetch(packet, error, cxt), -1);
  EXPECT_EQ(error, "no such table: tmp");
  FDB->Disconnect();
  EXPECT_FALSE(FDB->GetConnected());
  FDB->Disconnect();

  TVLUniDAC missing;
  TVLDBParam p;
  p.ProviderName = "SQLite";
  p.Database = FDir + "/does-not-exist.db";  // a plain path is never created
  missing.SetDBParams(p);
  try {
    missing.Connect();
    ADD_FAILURE();
  } catch (const TVLError& e) {
    EXPECT_EQ(std::string(e.what()), "unable to open database file");
    EXPECT_EQ(e.ErrorNo(), 14);
  }
  EXPECT_FALSE(fs::exists(FDir + "/does-not-exist.db"));
}

TEST_F(SQLiteTest, ProviderCommitsAndRollsBackRetaining) {
  // Retaining keeps the transaction context, as "InterBase" asks for.
  auto provider = NewSQLiteProvider();
  TVLConnSettings s;
  s.ProviderName = "SQLite";
  s.Database = FPath;
  s.HasDatabase = true;
  provider->Connect(s);
  provider->StartTransaction();
  provider->Commit(true);
  EXPECT_TRUE(provider->InTransaction());
  provider->Rollback(true);
  EXPECT_TRUE(provider->InTransaction());
  provider->Commit(false);
  EXPECT_FALSE(provider->InTransaction());
}

TEST_F(SQLiteTest, ConstraintErrorsCarryTheDatabaseNumber) {
  Exec("CREATE TABLE u (a INTEGER PRIMARY KEY, b TEXT NOT NULL)");
  Exec("INSERT INTO u VALUES (1, 'x')");
  try {
    Exec("INSERT INTO u VALUES (1, 'y')");
    ADD_FAILURE();
  } catch (const TVLError& e) {
    EXPECT_EQ(std::string(e.what()), "UNIQUE constraint failed: u.a");
    EXPECT_EQ(e.ErrorNo(), 19);
  }
  // After a failed ExecSQL the statement stays prepared; new values are bound on the next run.
  FDB->SetSQLText("INSERT INTO u VALUES (:a, 'z')");
  const TBytes one = Value<std::int32_t>(1), five = Value<std::int32_t>(5);
  FDB->SetParams(0, ftInteger, one, 4);
  EXPECT_THROW(FDB->ExecSQL(), TVLError);
  FDB->SetParams(0, ftInteger, five, 4);
  EXPECT_EQ(FDB->ExecSQL(), 1);
  Exec("DELETE FROM u WHERE a = 5");
  // A batch as the execute command runs it: all or nothing.
  FDB->BeginTransaction();
  try {
    Exec("INSERT INTO u VALUES (2, 'ok')");
    Exec("INSERT INTO u (a) VALUES (3)");
    FDB->Commit();
    ADD_FAILURE();
  } catch (const TVLError& e) {
    EXPECT_EQ(std::string(e.what()), "NOT NULL constraint failed: u.b");
    if (FDB->GetInTransaction()) FDB->Rollback();
  }
  EXPECT_EQ(Rows(Fetch("SELECT count(*) AS n FROM u")), "<ROW n=\"1\"/>");
}

// A connection keeps the prepared statements of queries and data changes for the next use of the
// same text. Nothing a client sees may differ from preparing the text afresh: the packets of a
// kept statement are compared with those of a new connection, across schema changes (on this and
// on another connection), failures and values of other types.
class SQLiteKeptTest : public SQLiteTest {
 protected:
  void SetUp() override {
    SQLiteTest::SetUp();
    FDB = Open(true);  // text as text in the packets
  }
  // Fetch with the given values (ftInteger from int, ftWideString from std::u16string,
  // ftBlob from TBytes, NULL from nullptr); the packet text or "error: <message>".
  using TArg = std::variant<std::nullptr_t, std::int32_t, double, std::u16string, TBytes>;
  std::string Run(TVLUniDAC& db, const std::string& sql, const std::vector<TArg>& args = {}) {
    db.SetSQLText(sql);
    for (std::size_t i = 0; i < args.size(); ++i) {
      const TArg& a = args[i];
      if (const auto* n = std::get_if<std::int32_t>(&a)) {
        db.SetParams(static_cast<std::int32_t>(i), ftInteger, Value(*n), 4);
      } else if (const auto* f = std::get_if<double>(&a)) {
        db.SetParams(static_cast<std::int32_t>(i), ftFloat, Value(*f), 8);
      } else if (const auto* t = std::get_if<std::u16string>(&a)) {
        const TBytes v = Utf16(*t);
        db.SetParams(static_cast<std::int32_t>(i), ftWideString, v, SizeOf(v));
      } else if (const auto* b = std::get_if<TBytes>(&a)) {
        TBytes v = *b;
        v.push_back(0);
        db.SetParams(static_cast<std::int32_t>(i), ftBlob, v, static_cast<std::int32_t>(b->size()));
      }
    }
    TBytes packet;
    std::string error;
    std::int32_t cxt = 0;
    if (db.Fetch(packet, error, cxt) < 0) return "error: " + error;
    return Str(packet);
  }
  // The same with a connection opened for this one statement: the statement prepared afresh.
  std::string Fresh(const std::string& sql, const std::vector<TArg>& args = {}) {
    auto db = Open(true);
    return Run(*db, sql, args);
  }
};

TEST_F(SQLiteKeptTest, SchemaChangesBetweenTwoRunsOfOneText) {
  Exec("CREATE TABLE sc (id INTEGER PRIMARY KEY, a TEXT)");
  Exec("INSERT INTO sc VALUES (1, 'x')");
  const std::string q = "SELECT * FROM sc WHERE id = :id";
  const std::string before = Run(*FDB, q, {1});
  EXPECT_EQ(Rows(before), "<ROW id=\"1\" a=\"x\"/>");
  EXPECT_EQ(Run(*FDB, q, {1}), before);

  struct TCase {
    const char* What;
    const char* Change;
    bool OtherConnection;
  };
  const TCase cases[] = {
      {"a column added", "ALTER TABLE sc ADD COLUMN b INTEGER NOT NULL DEFAULT 7", false},
      {"a column added by another session", "ALTER TABLE sc ADD COLUMN c VARCHAR(9)", true},
      {"the table made again with other types",
       "CREATE TABLE sc2 (id INTEGER PRIMARY KEY, a DATE NOT NULL); INSERT INTO sc2 VALUES (1, "
       "'2024-05-06'); DROP TABLE sc; ALTER TABLE sc2 RENAME TO sc",
       true},
      {"a column renamed", "ALTER TABLE sc RENAME COLUMN a TO renamed", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    auto other = Open(true);
    TVLUniDAC& changer = c.OtherConnection ? *other : *FDB;
    std::string_view rest = c.Change;
    while (!rest.empty()) {  // one statement per text
      const auto semi = rest.find("; ");
      Exec(std::string(rest.substr(0, semi)), &changer);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 2);
    }
    const std::string kept = Run(*FDB, q, {1});
    EXPECT_EQ(kept, Fresh(q, {1}));
    EXPECT_NE(kept, before);
  }
  EXPECT_EQ(Rows(Run(*FDB, q, {1})), "<ROW id=\"1\" renamed=\"20240506\"/>");

  // A table of the same name in TEMP hides the main one from then on, also for a kept statement.
  Exec("CREATE TABLE hid (v INTEGER)");
  Exec("INSERT INTO hid VALUES (1)");
  EXPECT_EQ(Rows(Run(*FDB, "SELECT v FROM hid")), "<ROW v=\"1\"/>");
  Exec("CREATE TEMP TABLE hid (v TEXT)");
  Exec("INSERT INTO temp.hid VALUES ('temp')");
  EXPECT_EQ(Rows(Run(*FDB, "SELECT v FROM hid")), "<ROW v=\"temp\"/>");
  Exec("DROP TABLE temp.hid");
  EXPECT_EQ(Rows(Run(*FDB, "SELECT v FROM hid")), "<ROW v=\"1\"/>");

  // A table dropped: the kept statement fails like a new one, and works again once it is back.
  Exec("DROP TABLE sc");
  EXPECT_EQ(Run(*FDB, q, {1}), "error: no such table: sc");
  EXPECT_EQ(Run(*FDB, q, {1}), "error: no such table: sc");
  Exec("CREATE TABLE sc (id INTEGER PRIMARY KEY, z REAL)");
  Exec("INSERT INTO sc VALUES (1, 2.5)");
  EXPECT_EQ(Rows(Run(*FDB, q, {1})), "<ROW id=\"1\" z=\"2.5\"/>");
  EXPECT_EQ(Run(*FDB, q, {1}), Fresh(q, {1}));
}

TEST_F(SQLiteKeptTest, FailuresAndValuesOfOtherTypes) {
  Exec("CREATE TABLE f (a INTEGER PRIMARY KEY, b TEXT NOT NULL)");
  // A statement that fails when it runs, then the same text with values that work.
  const std::string ins = "INSERT INTO f VALUES (:a, :b)";
  auto exec = [&](std::int32_t a, const char16_t* b) {
    FDB->SetSQLText(ins);
    FDB->SetParams(0, ftInteger, Value(a), 4);
    if (b) {
      const TBytes v = Utf16(b);
      FDB->SetParams(1, ftWideString, v, SizeOf(v));
    }
    return FDB->ExecSQL();
  };
  EXPECT_EQ(exec(1, u"one"), 1);
  EXPECT_THROW(exec(1, u"again"), TVLError);  // UNIQUE
  EXPECT_THROW(exec(2, nullptr), TVLError);   // NOT NULL: b starts NULL, not as last bound
  EXPECT_EQ(exec(2, u"two"), 1);
  EXPECT_EQ(exec(3, u"three"), 1);
  EXPECT_EQ(Rows(Run(*FDB, "SELECT count(*) AS n FROM f")), "<ROW n=\"3\"/>");
  // Each run of a kept data change counts and changes once; a rolled back batch leaves nothing.
  FDB->BeginTransaction();
  EXPECT_EQ(exec(4, u"four"), 1);
  FDB->Rollback();
  EXPECT_EQ(Rows(Run(*FDB, "SELECT count(*) AS n FROM f")), "<ROW n=\"3\"/>");
  // A query that fails at its first row, then runs.
  const std::string bad = "SELECT a, b FROM f WHERE a = :a AND b = json_extract(:b, '$')";
  EXPECT_EQ(Run(*FDB, bad, {1, u"{x"}), "error: malformed JSON");
  EXPECT_EQ(Run(*FDB, bad, {1, u"{x"}), Fresh(bad, {1, u"{x"}));
  EXPECT_EQ(Run(*FDB, bad, {1, u"\"one\""}), Fresh(bad, {1, u"\"one\""}));
  EXPECT_EQ(Rows(Run(*FDB, bad, {1, u"\"one\""})), "<ROW a=\"1\" b=\"one\"/>");

  // One text, values of other types in turn: expression columns take the first row's kind, and
  // a parameter not set is NULL, never the value of the run before.
  const std::string q = "SELECT :p AS v, typeof(:p) AS t, :q AS w";
  const std::vector<std::vector<TArg>> runs = {
      {7, u"x"}, {std::u16string(u"text <&>")}, {2.5, 1}, {TBytes{0x00, 0xFF}}, {nullptr, 3}, {},
      {7, u"x"}};
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    EXPECT_EQ(Run(*FDB, q, runs[i]), Fresh(q, runs[i]));
  }
  EXPECT_EQ(Rows(Run(*FDB, q, {TBytes{0x00, 0xFF}})), "<ROW v=\"AP8=\" t=\"blob\" />");
  EXPECT_EQ(Rows(Run(*FDB, q, {})), "<ROW t=\"null\" />");

  // More texts than a connection keeps, in turns: every one still answers as prepared afresh.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 40; ++i) {
      const std::string t = "SELECT " + std::to_string(i) + " + :x AS n";
      ASSERT_EQ(Rows(Run(*FDB, t, {round})), "<ROW n=\"" + std::to_string(i + round) + "\"/>");
    }

  // A pragma is read anew every time (its value is fixed when it is prepared).
  const std::pair<std::string, std::string> pragmas[] = {{"cache_size", "cache_size"},
                                                         {"busy_timeout", "timeout"}};
  for (const auto& [pragma, column] : pragmas) {
    const std::string read = "PRAGMA " + pragma;
    Run(*FDB, read);
    Exec(read + " = 123");
    EXPECT_EQ(Rows(Run(*FDB, read)), "<ROW " + column + "=\"123\"/>");
  }

  // Reconnecting drops the kept statements with the connection.
  Run(*FDB, "SELECT * FROM f");
  FDB->Connect();
  EXPECT_EQ(Run(*FDB, "SELECT * FROM f"), Fresh("SELECT * FROM f"));
}

}  // namespace
}  // namespace velmora
