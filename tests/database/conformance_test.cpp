// One conformance suite over every backend and provider that runs here: the UniDAC providers
// SQLite, PostgreSQL, MySQL and InterBase, the IBX backend, and the ADO backend over the SQLite,
// PostgreSQL and MariaDB ODBC drivers. Everything goes through TVLDatabase as the command
// handlers call it: SetSQLText, SetParams with wire value buffers, ExecSQL, Fetch, GetStrVal and
// the transaction calls.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

#include "common/codepage.h"
#include "common/error.h"
#include "database/datapacket.h"
#include "database/fieldtype.h"
#include "database/vldatabase.h"
#include "database/vldatetime.h"
#include "paramvalues.h"
#include "tests/support/servers.h"
#include "xmlpacket.h"

namespace velmora {
namespace {

using namespace velmora::test;
namespace fs = std::filesystem;

// One FIELD element as the packet describes it.
struct TField {
  std::string Type;
  std::string SubType;
  bool Required = false;
  int Width = 0;
  bool operator==(const TField&) const = default;
};

std::ostream& operator<<(std::ostream& os, const TField& f) {
  return os << f.Type << (f.SubType.empty() ? "" : "/" + f.SubType)
            << (f.Required ? " required" : "") << " W" << f.Width;
}

struct TCase {
  std::string Name;
  int Port;  // the server it needs; 0 for none
  TDialect Dialect;
  TVLDBParam (*Param)(const std::string& ADir);
  bool Retaining;  // InterBase and IBX
  bool ADO;
  // The kinds of the columns id si bi fl nm dt tm ts fc vc tx bl bo.
  std::vector<TField> Kinds;
  std::string FixedValue;  // what CHAR(5) 'ab' reads back as
  std::int32_t DuplicateNumber;
  std::int32_t NoTableNumber;
};

std::ostream& operator<<(std::ostream& os, const TCase& c) {
  return os << c.Name;
}

const TField kInt{"int", "", true, 0}, kI2{"i2", "", false, 0}, kI8{"i8", "", false, 0},
    kR8{"r8", "", false, 0}, kDate{"date", "", false, 0}, kTime{"time", "", false, 0},
    kDateTime{"datetime", "", false, 0}, kFixed5{"string", "FixedChar", false, 5},
    kVc40{"string", "", true, 40}, kBin{"bin.hex", "TypedBinary", false, 0},
    kBool{"boolean", "", false, 0}, kBcd2{"string", "", false, 2},
    kWideMemo{"string", "", false, 0};

const std::vector<TField> kUniDACKinds{kInt,      kI2,     kI8,   kR8,  kBcd2, kDate, kTime,
                                       kDateTime, kFixed5, kVc40, kBin, kBin,  kBool};
std::vector<TField> With(std::vector<TField> AKinds, std::size_t AAt, TField AField) {
  AKinds[AAt] = AField;
  return AKinds;
}

// The SQLite ODBC driver reports no NOT NULL, NUMERIC as a double and CHAR(n) as VARCHAR(n).
const std::vector<TField> kADOSQLiteKinds = With(
    With(With(With(kUniDACKinds, 0, {"int", "", false, 0}), 4, kR8), 8, {"string", "", false, 5}),
    9, {"string", "", false, 40});
// psqlODBC (BoolsAsChar=0) and MariaDB ODBC report text as wide long text; MariaDB reports
// BOOLEAN (TINYINT(1)) as a small integer.
const std::vector<TField> kADOPgKinds = With(kUniDACKinds, 10, kWideMemo);
const std::vector<TField> kADOMariaDBKinds = With(kADOPgKinds, 12, kI2);

const TCase kCases[] = {
    {"SQLite", 0, TDialect::SQLite,
     [](const std::string& d) {
       TVLDBParam p;
       p.ProviderName = "SQLite";
       p.Database = "file:" + d + "/conf.db?mode=rwc";
       return p;
     },
     false, false, With(kUniDACKinds, 4, kR8), "ab", 19, 1},
    {"PostgreSQL", PgPort(), TDialect::PostgreSQL, [](const std::string&) { return PgParam(); },
     false, false, kUniDACKinds, "ab", 23505, 0},
    {"PostgreSQL_Unicode", PgPort(), TDialect::PostgreSQL,
     [](const std::string&) { return PgParam(true); }, false, false,
     With(kUniDACKinds, 10, kWideMemo), "ab", 23505, 0},
    {"MySQL", MariaDBPort(), TDialect::MySQL, [](const std::string&) { return MySQLParam(); },
     false, false, kUniDACKinds, "ab", 1062, 1146},
    {"InterBase", FirebirdPort(), TDialect::Firebird,
     [](const std::string&) { return InterBaseParam(); }, true, false, kUniDACKinds, "ab",
     335544665, 335544569},
    {"InterBase_Unicode", FirebirdPort(), TDialect::Firebird,
     [](const std::string&) { return InterBaseParam(true); }, true, false,
     With(kUniDACKinds, 10, kWideMemo), "ab", 335544665, 335544569},
    {"IBX", FirebirdPort(), TDialect::Firebird, [](const std::string&) { return IBXParam(); }, true,
     false, kUniDACKinds, "ab   ", 335544665, 335544569},
    {"IBX_Unicode", FirebirdPort(), TDialect::Firebird,
     [](const std::string&) { return IBXParam(true); }, true, false,
     With(kUniDACKinds, 10, kWideMemo), "ab   ", 335544665, 335544569},
    {"ADO_SQLite", 0, TDialect::SQLite,
     [](const std::string& d) { return ADOParam("Driver=SQLite3;Database=" + d + "/ado.db;"); },
     false, true, kADOSQLiteKinds, "ab", 19, 1},
    {"ADO_PostgreSQL", PgPort(), TDialect::PostgreSQL,
     [](const std::string&) { return ADOParam(PgOdbc()); }, false, true, kADOPgKinds, "ab   ", 1,
     1},
    {"ADO_MariaDB", MariaDBPort(), TDialect::MySQL,
     [](const std::string&) { return ADOParam(MariaDBOdbc()); }, false, true, kADOMariaDBKinds,
     "ab", 1062, 1146},
};

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

struct TPacket {
  std::vector<std::string> Names;
  std::vector<TField> Fields;
  std::vector<std::map<std::string, std::string>> Rows;  // lower-case attrname -> value
};

// Reads the packet strictly (expat, values by the FIELD's attrname, as a client dataset does);
// a packet that is not well-formed, or whose rows name no FIELD, fails the test.
TPacket ParsePacket(const std::string& APacket) {
  TPacket p;
  const TXmlPacket x = ReadPacketStrict(APacket);
  EXPECT_TRUE(x.Ok()) << x.Error << "\n" << APacket.substr(0, 3000);
  for (const auto& f : x.Fields) {
    p.Names.push_back(Lower(f.Name));
    p.Fields.push_back({f.Type, f.SubType, f.Required, f.Width});
  }
  for (const auto& r : x.Rows) {
    std::map<std::string, std::string> row;
    for (const auto& [name, value] : r) row[Lower(name)] = value;
    p.Rows.push_back(std::move(row));
  }
  return p;
}

std::string Bytes256() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

std::string B64(std::string_view s) {
  return Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

const std::string kKoreanVc = "한글 & <\"x\"> 'q'";
std::string LongKorean() {
  std::string s;
  for (int i = 0; i < 600; ++i) s += "가나다라마바사 ";
  return s;
}

std::string Short(const std::string& s) {
  return s.size() <= 120 ? s : s.substr(0, 120) + "... (" + std::to_string(s.size()) + " bytes)";
}

// Compares two rows name by name, printing values shortened.
void ExpectRow(const std::map<std::string, std::string>& AGot,
               const std::map<std::string, std::string>& AWant, int ARow) {
  for (const auto& [name, value] : AWant) {
    auto it = AGot.find(name);
    if (it == AGot.end())
      ADD_FAILURE() << "row " << ARow << ": " << name << " missing (NULL), expected "
                    << Short(value);
    else if (it->second != value)
      ADD_FAILURE() << "row " << ARow << ": " << name << " = " << Short(it->second) << ", expected "
                    << Short(value);
  }
  for (const auto& [name, value] : AGot)
    if (!AWant.count(name))
      ADD_FAILURE() << "row " << ARow << ": " << name << " = " << Short(value) << ", expected NULL";
}

class Conformance : public ::testing::TestWithParam<TCase> {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_SERVER(GetParam().Port, GetParam().Name + " server");
    SetCodePage("CP949");
    char tmpl[] = "/tmp/velmora_conf_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    FDir = tmpl;
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // One table per backend and test: tests run in parallel against the same servers.
    // The capitals of the test's name: Firebird 3 names are at most 31 characters.
    std::string initials;
    for (char ch : test.substr(0, test.find('/')))
      if (ch >= 'A' && ch <= 'Z') initials += ch;
    const auto index = std::find_if(std::begin(kCases), std::end(kCases),
                                    [&](const TCase& c) { return c.Name == GetParam().Name; }) -
                       std::begin(kCases);
    FTable = TableName(Lower("vl_" + initials + "_c" + std::to_string(index)));
    FDB = Open();
  }
  void TearDown() override {
    if (!FTable.empty()) {
      if (!FDB) FDB = Open();
      DropTable(*FDB, FTable + "n");
      DropTable(*FDB, FTable);
    }
    FDB.reset();
    if (!FDir.empty()) fs::remove_all(FDir);
  }

  std::unique_ptr<TVLDatabase> Open() {
    auto db = CreateVLDatabase(GetParam().Param(FDir));
    db->Connect();
    return db;
  }

  std::int32_t Exec(const std::string& sql, TVLDatabase* db = nullptr) {
    db = db ? db : FDB.get();
    db->SetSQLText(sql);
    const std::int32_t n = db->ExecSQL();
    db->Commit();  // DDL of the retained Firebird transaction becomes visible
    return n;
  }

  // Creates FTable + ASuffix with the columns, typed in this backend's dialect.
  void Create(const std::string& AName, const std::string& AColumns) {
    if (GetParam().Dialect == TDialect::Firebird) {
      ExecDDL(*FDB, "RECREATE TABLE " + AName + " (" + AColumns + ")");
    } else {
      ExecDDL(*FDB, "DROP TABLE IF EXISTS " + AName);
      ExecDDL(*FDB, "CREATE TABLE " + AName + " (" + AColumns + ")");
    }
  }

  std::string Type(const char* ASQLite, const char* APg, const char* AMy, const char* AFb) {
    switch (GetParam().Dialect) {
      case TDialect::SQLite:
        return ASQLite;
      case TDialect::PostgreSQL:
        return APg;
      case TDialect::MySQL:
        return AMy;
      default:
        return AFb;
    }
  }

  void CreateConformanceTable() {
    Create(FTable, "id INTEGER NOT NULL PRIMARY KEY, si SMALLINT, bi BIGINT, fl " +
                       Type("DOUBLE", "DOUBLE PRECISION", "DOUBLE", "DOUBLE PRECISION") + ", nm " +
                       Type("NUMERIC(12,2)", "NUMERIC(12,2)", "DECIMAL(12,2)", "NUMERIC(12,2)") +
                       ", dt DATE, tm TIME, ts " +
                       Type("DATETIME", "TIMESTAMP(3)", "DATETIME(3)", "TIMESTAMP") +
                       ", fc CHAR(5), vc VARCHAR(40) NOT NULL, tx " +
                       Type("TEXT", "TEXT", "TEXT", "BLOB SUB_TYPE TEXT") + ", bl " +
                       Type("BLOB", "BYTEA", "LONGBLOB", "BLOB SUB_TYPE BINARY") + ", bo BOOLEAN");
  }

  void Set(std::int32_t AIndex, std::uint8_t ACode, const TBytes& AValue,
           TVLDatabase* db = nullptr) {
    (db ? db : FDB.get())->SetParams(AIndex, ACode, AValue, SizeOf(AValue));
  }

  std::string Fetch(const std::string& sql, std::int32_t* rows = nullptr,
                    TVLDatabase* db = nullptr) {
    db = db ? db : FDB.get();
    db->SetSQLText(sql);
    TBytes packet;
    std::string error;
    std::int32_t cxt = 0;
    const std::int32_t n = db->Fetch(packet, error, cxt);
    EXPECT_GE(n, 0) << error;
    if (rows) *rows = n;
    if (n >= 0) {  // every packet must be readable by a strict parser
      const TXmlPacket x = ReadPacketStrict(Str(packet));
      EXPECT_TRUE(x.Ok()) << x.Error << "\n" << Str(packet).substr(0, 3000);
    }
    return Str(packet);
  }

  // Fetch that must fail: its message.
  std::string FetchError(const std::string& sql) {
    FDB->SetSQLText(sql);
    TBytes packet;
    std::string error;
    std::int32_t cxt = 0;
    EXPECT_EQ(FDB->Fetch(packet, error, cxt), -1) << Str(packet).substr(0, 2000);
    return error;
  }

  // An identifier quoted in this backend's dialect.
  std::string Quoted(const std::string& AName) {
    return GetParam().Dialect == TDialect::MySQL ? "`" + AName + "`" : "\"" + AName + "\"";
  }

  std::string StrVal(const std::string& sql, TVLDatabase* db = nullptr) {
    db = db ? db : FDB.get();
    db->SetSQLText(sql);
    std::string error;
    std::int32_t cxt = 0;
    std::string v = db->GetStrVal(error, cxt);
    EXPECT_EQ(error, "");
    return v;
  }

  std::string Insert(std::int32_t AId) {
    return "INSERT INTO " + FTable + " (id, si, bi, fl, nm, dt, tm, ts, fc, vc, tx, bl, bo) " +
           "VALUES (:id, :si, :bi, :fl, :nm, :dt, :tm, :ts, :fc, :vc, :tx, :bl, :bo)";
    (void)AId;
  }

  std::string FDir, FTable;
  std::unique_ptr<TVLDatabase> FDB;
};

// The same rows written in one all-or-nothing batch and fetched back: every column kind, NULLs,
// empty and one-zero-byte and every-byte blobs, Korean text, fixed CHAR, required flags.
TEST_P(Conformance, EveryKindOfColumnRoundTrips) {
  const TCase& c = GetParam();
  CreateConformanceTable();
  const std::string all = Bytes256(), tx = LongKorean();
  const TBytes null = Raw(std::string_view("\0", 1));
  FDB->BeginTransaction();
  ASSERT_TRUE(FDB->GetInTransaction());
  // Row 1: every value.
  FDB->SetSQLText(Insert(1));
  Set(0, ftInteger, Value<std::int32_t>(1));
  Set(1, ftSmallint, Value<std::int16_t>(-2));
  Set(2, ftLargeint, Value<std::int64_t>(9007199254740993LL));
  Set(3, ftFloat, Value<double>(12.5));
  Set(4, ftString, Raw("1234.56"));
  Set(5, ftDate, Value<std::int32_t>(static_cast<std::int32_t>(DateToDayNumber(2012, 12, 27))));
  Set(6, ftTime, Value<std::int32_t>((13 * 3600 + 34 * 60 + 49) * 1000));
  Set(7, ftDateTime,
      Value<double>(static_cast<double>(DateToDayNumber(2012, 12, 27) * kMsPerDay +
                                        (13 * 3600 + 34 * 60 + 49) * 1000 + 123)));
  Set(8, ftFixedChar, Raw("ab"));
  Set(9, ftString, Raw(Utf8ToAnsi(kKoreanVc)));
  Set(10, ftWideMemo, Raw(tx));  // replaced below by its UTF-16 form
  {
    std::u16string w;
    for (std::size_t i = 0; i < tx.size();) {  // the text is BMP only
      const auto b = static_cast<unsigned char>(tx[i]);
      char16_t u;
      if (b < 0x80) {
        u = b, i += 1;
      } else {
        u = static_cast<char16_t>((b & 0x0F) << 12 | (tx[i + 1] & 0x3F) << 6 | (tx[i + 2] & 0x3F));
        i += 3;
      }
      w += u;
    }
    Set(10, ftWideMemo, Utf16(w, false));
  }
  Set(11, ftBlob, Raw(all));
  Set(12, ftBoolean, Value<std::int16_t>(1));
  EXPECT_EQ(FDB->ExecSQL(), 1);
  // Row 2: NULLs (the null marker), an empty required text; a blob of one zero byte.
  FDB->SetSQLText(Insert(2));
  Set(0, ftInteger, Value<std::int32_t>(2));
  for (int i = 1; i <= 8; ++i) Set(i, ftInteger, null);
  Set(9, ftString, Raw(""));
  Set(10, ftMemo, null);
  Set(11, ftBlob, null);
  Set(12, ftBoolean, null);
  EXPECT_EQ(FDB->ExecSQL(), 1);
  // Row 3: empty text and empty blob; false.
  FDB->SetSQLText(Insert(3));
  Set(0, ftInteger, Value<std::int32_t>(3));
  Set(9, ftWideString, Utf16(u"x"));
  Set(10, ftMemo, Raw(""));
  Set(11, ftBlob, Raw(""));
  Set(12, ftBoolean, Value<std::int16_t>(0));
  EXPECT_EQ(FDB->ExecSQL(), 1);
  // Row 4: every byte value.
  FDB->SetSQLText(Insert(4));
  Set(0, ftInteger, Value<std::int32_t>(4));
  Set(9, ftString, Raw("y"));
  Set(11, ftOraBlob, Raw(all));
  EXPECT_EQ(FDB->ExecSQL(), 1);
  FDB->Commit();
  EXPECT_EQ(FDB->GetInTransaction(), c.Retaining);

  std::int32_t rows = -1;
  const std::string packet = Fetch(
      "SELECT id, si, bi, fl, nm, dt, tm, ts, fc, vc, tx, bl, bo FROM " + FTable + " ORDER BY id",
      &rows);
  EXPECT_EQ(rows, 4);
  const TPacket p = ParsePacket(packet);
  const std::vector<std::string> names{"id", "si", "bi", "fl", "nm", "dt", "tm",
                                       "ts", "fc", "vc", "tx", "bl", "bo"};
  EXPECT_EQ(p.Names, names);
  ASSERT_EQ(p.Fields.size(), c.Kinds.size()) << packet.substr(0, 2000);
  for (std::size_t i = 0; i < c.Kinds.size(); ++i) EXPECT_EQ(p.Fields[i], c.Kinds[i]) << names[i];
  ASSERT_EQ(p.Rows.size(), 4u);
  const bool txBase64 = p.Fields[10].Type == "bin.hex";
  const std::map<std::string, std::string> row1{
      {"id", "1"},
      {"si", "-2"},
      {"bi", "9007199254740993"},
      {"fl", "12.5"},
      {"nm", "1234.56"},
      {"dt", "20121227"},
      {"tm", "133449"},
      {"ts", "20121227T13:34:49123"},
      {"fc", c.FixedValue},
      {"vc", kKoreanVc},
      {"tx", txBase64 ? B64(tx) : tx},
      {"bl", B64(all)},
      {"bo", p.Fields[12].Type == "boolean" ? "True" : "1"}};
  ExpectRow(p.Rows[0], row1, 1);
  std::map<std::string, std::string> row2{{"id", "2"}, {"vc", ""}};
  if (!c.ADO) row2["bl"] = "AA==";  // one zero byte: a blob for UniDAC and IBX, NULL for ADO
  ExpectRow(p.Rows[1], row2, 2);
  const std::map<std::string, std::string> row3{
      {"id", "3"},
      {"vc", "x"},
      {"tx", ""},
      {"bl", ""},
      {"bo", p.Fields[12].Type == "boolean" ? "False" : "0"}};
  ExpectRow(p.Rows[2], row3, 3);
  const std::map<std::string, std::string> row4{{"id", "4"}, {"vc", "y"}, {"bl", B64(all)}};
  ExpectRow(p.Rows[3], row4, 4);
  // A query without rows: the complete packet with an empty row section.
  const std::string empty = Fetch("SELECT id FROM " + FTable + " WHERE id < 0", &rows);
  EXPECT_EQ(rows, 0);
  EXPECT_NE(empty.find("<ROWDATA></ROWDATA></DATAPACKET>"), std::string::npos);
}

// A failing statement in a batch: the server's message and number come through, the rollback
// undoes the whole batch, and the object stays usable. Commit makes rows visible to another
// session; commit and rollback keep the transaction where the backend retains.
TEST_P(Conformance, BatchesAreAllOrNothing) {
  const TCase& c = GetParam();
  Create(FTable, "id INTEGER NOT NULL PRIMARY KEY, vc VARCHAR(20)");
  const std::string insert = "INSERT INTO " + FTable + " (id, vc) VALUES (:id, :vc)";
  auto insertRow = [&](std::int32_t id) {
    FDB->SetSQLText(insert);
    Set(0, ftInteger, Value<std::int32_t>(id));
    Set(1, ftString, Raw("v" + std::to_string(id)));
    return FDB->ExecSQL();
  };
  FDB->BeginTransaction();
  EXPECT_EQ(insertRow(10), 1);
  EXPECT_EQ(insertRow(11), 1);
  try {
    insertRow(10);
    ADD_FAILURE() << "a duplicate key was accepted";
  } catch (const TVLError& e) {
    EXPECT_EQ(e.ErrorNo(), c.DuplicateNumber) << e.what();
    EXPECT_NE(std::string(e.what()), "");
  }
  if (FDB->GetInTransaction()) FDB->Rollback();
  EXPECT_EQ(FDB->GetInTransaction(), c.Retaining);
  EXPECT_EQ(StrVal("SELECT COUNT(*) FROM " + FTable), "0");

  auto other = Open();
  FDB->BeginTransaction();
  EXPECT_EQ(insertRow(20), 1);
  EXPECT_EQ(StrVal("SELECT COUNT(*) FROM " + FTable, other.get()), "0");  // not yet committed
  FDB->Commit();
  EXPECT_EQ(FDB->GetInTransaction(), c.Retaining);
  FDB->BeginTransaction();  // does nothing while a retained transaction is active
  EXPECT_EQ(StrVal("SELECT vc FROM " + FTable + " WHERE id = 20", other.get()), "v20");

  // UPDATE and DELETE count their rows; a statement that changes nothing counts 0.
  FDB->BeginTransaction();
  FDB->SetSQLText("UPDATE " + FTable + " SET vc = :v WHERE id >= :id");
  Set(0, ftString, Raw("u"));
  Set(1, ftInteger, Value<std::int32_t>(0));
  EXPECT_EQ(FDB->ExecSQL(), 1);
  FDB->SetSQLText("DELETE FROM " + FTable + " WHERE id = :id");
  Set(0, ftInteger, Value<std::int32_t>(99));
  EXPECT_EQ(FDB->ExecSQL(), 0);
  FDB->Commit();

  // Work left uncommitted is rolled back when the object goes (retaining or not).
  FDB->BeginTransaction();
  EXPECT_EQ(insertRow(30), 1);
  FDB.reset();
  EXPECT_EQ(StrVal("SELECT COUNT(*) FROM " + FTable, other.get()), "1");
}

// Errors carry the database's own message and number; Fetch and GetStrVal report them and the
// object goes on working.
TEST_P(Conformance, ErrorsCarryTheServersMessageAndNumber) {
  const TCase& c = GetParam();
  FDB->SetSQLText("SELECT * FROM vl_no_such_table");
  TBytes packet;
  std::string error;
  std::int32_t cxt = 0;
  EXPECT_EQ(FDB->Fetch(packet, error, cxt), -1);
  EXPECT_NE(Lower(error).find("vl_no_such_table"), std::string::npos) << error;
  EXPECT_EQ(cxt, c.NoTableNumber) << error;
  if (c.Dialect == TDialect::PostgreSQL && !c.ADO) {  // 42P01 is not a number: kept in the text
    EXPECT_NE(error.find("42P01"), std::string::npos) << error;
  }
  EXPECT_EQ(FDB->GetStrVal(error, cxt), "");
  EXPECT_NE(error, "");
  FDB->SetSQLText("SELECT * FROM vl_no_such_table");
  EXPECT_THROW(FDB->ExecSQL(), TVLError);
  if (FDB->GetInTransaction()) FDB->Rollback();  // a failed statement may leave one open
  Create(FTable, "id INTEGER NOT NULL PRIMARY KEY");
  EXPECT_EQ(StrVal("SELECT COUNT(*) FROM " + FTable), "0");
}

// GetStrVal: the first column of the first row, "" for NULL, "1.0.0" without a row; and a login
// query as the login handler runs it (values substituted as literals, rows counted by Fetch).
TEST_P(Conformance, GetStrValAndLogin) {
  Create(FTable,
         "grp_id VARCHAR(10) NOT NULL, usr_id VARCHAR(20) NOT NULL, passwd VARCHAR(20), "
         "usr_nm VARCHAR(40)");
  FDB->BeginTransaction();
  FDB->SetSQLText("INSERT INTO " + FTable +
                  " (grp_id, usr_id, passwd, usr_nm) VALUES (:g, :u, :p, :n)");
  Set(0, ftString, Raw("G1"));
  Set(1, ftString, Raw("kim"));
  Set(2, ftString, Raw("pw'1"));
  Set(3, ftWideString, Utf16(u"\uAE40\uCCA0\uC218"));  // 김철수
  EXPECT_EQ(FDB->ExecSQL(), 1);
  FDB->Commit();
  const std::string where = " FROM " + FTable + " WHERE usr_id = 'kim'";
  EXPECT_EQ(StrVal("SELECT usr_nm" + where), "김철수");
  EXPECT_EQ(StrVal("SELECT usr_nm FROM " + FTable + " WHERE usr_id = 'nobody'"), "1.0.0");
  FDB->SetSQLText("SELECT usr_nm FROM " + FTable + " WHERE usr_id = :u");
  Set(0, ftString, Raw("kim"));
  std::string error;
  std::int32_t cxt = 0;
  EXPECT_EQ(FDB->GetStrVal(error, cxt), "김철수");
  EXPECT_EQ(FDB->GetStrVal(error, cxt), "김철수");  // text and values stay for the next run
  Create(FTable + "n", "v VARCHAR(5)");
  FDB->SetSQLText("INSERT INTO " + FTable + "n (v) VALUES (:v)");
  Set(0, ftString, Raw(std::string_view("\0", 1)));
  EXPECT_EQ(FDB->ExecSQL(), 1);
  FDB->Commit();
  EXPECT_EQ(StrVal("SELECT v FROM " + FTable + "n"), "");  // NULL

  // The login handler's statement after substitution: one row means logged in.
  std::int32_t rows = -1;
  const std::string packet =
      Fetch("SELECT usr_id, usr_nm FROM " + FTable +
                " WHERE grp_id = 'G1' AND usr_id = 'kim' AND passwd = 'pw''1'",
            &rows);
  EXPECT_EQ(rows, 1);
  EXPECT_NE(packet.find("=\"김철수\""), std::string::npos) << packet;
  Fetch("SELECT usr_id FROM " + FTable + " WHERE usr_id = 'kim' AND passwd = 'wrong'", &rows);
  EXPECT_EQ(rows, 0);
}

// Every parameter code the backend accepts, stored and read back; the codes it refuses.
TEST_P(Conformance, EveryParameterCode) {
  const TCase& c = GetParam();
  Create(FTable, "id INTEGER NOT NULL PRIMARY KEY, iv BIGINT, fv " +
                     Type("DOUBLE", "DOUBLE PRECISION", "DOUBLE", "DOUBLE PRECISION") +
                     ", tv VARCHAR(100), bv " +
                     Type("BLOB", "BYTEA", "LONGBLOB", "BLOB SUB_TYPE BINARY") +
                     ", dv DATE, tmv TIME, tsv " +
                     Type("DATETIME", "TIMESTAMP(3)", "DATETIME(3)", "TIMESTAMP") + ", nv " +
                     Type("NUMERIC(18,4)", "NUMERIC(18,4)", "DECIMAL(18,4)", "NUMERIC(18,4)"));
  const std::int32_t day = static_cast<std::int32_t>(DateToDayNumber(2012, 12, 27));
  const std::int32_t t = (13 * 3600 + 34 * 60 + 49) * 1000;
  TBytes offset = TimeStampRecord(2024, 1, 2, 3, 4, 5, 6);
  offset.pop_back();
  for (std::int16_t v : {std::int16_t{1}, std::int16_t{30}}) {
    offset.push_back(static_cast<std::uint8_t>(v & 0xFF));
    offset.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  offset.push_back(0);
  const std::string blob("\x00\x01\xFF", 3);
  struct TRow {
    std::uint8_t Code;
    TBytes Value;
    const char* Column;
    std::string Expected;  // GetStrVal of the column; for "nv" compared as a number
    bool ADORefuses = false;
  };
  const std::string oneZero(1, '\0');
  const std::vector<TRow> rows{
      {ftSmallint, Value<std::int16_t>(-5), "iv", "-5"},
      {ftInteger, Value<std::int32_t>(-70000), "iv", "-70000"},
      {ftWord, Value<std::uint16_t>(65535), "iv", "65535"},
      {ftAutoInc, Value<std::int32_t>(7), "iv", "7"},
      {ftLargeint, Value<std::int64_t>(-1099511627776LL), "iv", "-1099511627776"},
      {ftLongWord, Value<std::uint32_t>(4000000000u), "iv", "4000000000"},
      {ftShortint, Value<std::int8_t>(-7), "iv", "-7"},
      {ftByte, Value<std::uint8_t>(200), "iv", "200"},
      {ftBoolean, Value<std::int16_t>(1), "iv", "1"},
      {ftCursor, Raw("x"), "iv", "0", true},
      {ftInteger, Raw(oneZero), "iv", ""},  // the null marker
      {ftFloat, Value<double>(1.5), "fv", "1.5"},
      {ftSingle, Value<float>(-0.25f), "fv", "-0.25"},
      {ftCurrency, Value<double>(1.23456), "fv", c.ADO ? "1.23456" : "1.2346"},
      {ftBCD, BcdRecord("12.34"), "nv", "12.34", true},
      {ftFMTBcd, BcdRecord("-12.3456"), "nv", "-12.3456", true},
      {ftString, Raw(Utf8ToAnsi("한글 a")), "tv", "한글 a"},
      {ftMemo, Raw(Utf8ToAnsi("메모")), "tv", "메모"},
      {ftFixedChar, Raw("fx"), "tv", "fx"},
      {ftWideString, Utf16(u"\uD55C\uAE00"), "tv", "한글"},
      {ftFixedWideChar, Utf16(u"w"), "tv", "w"},
      {ftWideMemo, Utf16(u"wm"), "tv", "wm"},
      {ftString, Raw(""), "tv", ""},
      {ftDate, Value<std::int32_t>(day), "dv", "2012-12-27"},
      {ftTime, Value<std::int32_t>(t), "tmv", "13:34:49"},
      {ftDateTime, Value<double>(static_cast<double>(day * kMsPerDay + t + 5)), "tsv",
       "2012-12-27 13:34:49.005"},
      {ftTimeStamp, TimeStampRecord(2024, 1, 2, 3, 4, 5, 6), "tsv", "2024-01-02 03:04:05.006"},
      {ftTimeStampOffset, offset, "tsv", "2024-01-02 03:04:05.006"},
  };
  std::vector<TRow> all = rows;
  for (std::uint8_t code : {ftBlob, ftGraphic, ftFmtMemo, ftParadoxOle, ftDBaseOle, ftTypedBinary,
                            ftOraBlob, ftOraClob}) {
    all.push_back({code, Raw(blob), "bv", blob});
    all.push_back({code, Raw(oneZero), "bv", c.ADO ? "" : oneZero});
  }
  std::int32_t id = 0;
  for (const TRow& r : all) {
    ++id;
    SCOPED_TRACE(std::string(FieldTypeName(r.Code)) + " into " + r.Column + " (row " +
                 std::to_string(id) + ")");
    FDB->SetSQLText("INSERT INTO " + FTable + " (id, " + r.Column + ") VALUES (:id, :v)");
    Set(0, ftInteger, Value<std::int32_t>(id));
    if (c.ADO && r.ADORefuses) {
      try {
        Set(1, r.Code, r.Value);
        ADD_FAILURE() << "accepted";
      } catch (const TVLError& e) {
        EXPECT_EQ(std::string(e.what()), "Field Type Error!(1)");
        EXPECT_EQ(e.ErrorNo(), 0);
      }
      continue;
    }
    Set(1, r.Code, r.Value);
    ASSERT_EQ(FDB->ExecSQL(), 1);
    FDB->Commit();
    FDB->SetSQLText(std::string("SELECT ") + r.Column + " FROM " + FTable + " WHERE id = :id");
    Set(0, ftInteger, Value<std::int32_t>(id));
    std::string error;
    std::int32_t cxt = 0;
    const std::string got = FDB->GetStrVal(error, cxt);
    EXPECT_EQ(error, "");
    if (std::string(r.Column) == "nv")
      EXPECT_DOUBLE_EQ(std::stod(got), std::stod(r.Expected)) << got;
    else if (std::string(r.Column) == "tsv")  // SQLite keeps an offset in its text
      EXPECT_EQ(got.substr(0, r.Expected.size()), r.Expected);
    else
      EXPECT_EQ(got, r.Expected);
  }
  // Refused everywhere: code 0 and codes without a layout; an index outside the list.
  FDB->SetSQLText("INSERT INTO " + FTable + " (id, iv) VALUES (:id, :v)");
  try {
    Set(1, ftUnknown, Raw("x"));
    ADD_FAILURE();
  } catch (const TVLError& e) {
    EXPECT_EQ(std::string(e.what()),
              c.ADO ? "Field Type Error!(1)" : "Field 'v' is of an unknown type");
  }
  try {
    Set(1, ftADT, Raw("x"));
    ADD_FAILURE();
  } catch (const TVLError& e) {
    EXPECT_EQ(std::string(e.what()),
              c.ADO ? "Field Type Error!(1)" : "Field 'v' is of an unsupported type");
  }
  EXPECT_THROW(Set(2, ftInteger, Value<std::int32_t>(1)), TVLError);
}

// Many rows whose text and binary values change length from row to row (longer and shorter than
// any first fetch buffer), with NULLs and empty values between them.
TEST_P(Conformance, ManyRowsOfVaryingLength) {
  Create(FTable, "id INTEGER NOT NULL PRIMARY KEY, v VARCHAR(3000), b " +
                     Type("BLOB", "BYTEA", "LONGBLOB", "BLOB SUB_TYPE BINARY"));
  constexpr int kCount = 300;
  auto text = [](int i) {
    return std::string(static_cast<std::size_t>(i * 37 % 3000), static_cast<char>('a' + i % 26));
  };
  auto bytes = [](int i) {
    std::string b(static_cast<std::size_t>(i * 13 % 700), '\0');
    for (std::size_t k = 0; k < b.size(); ++k)
      b[k] = static_cast<char>((k * 7 + static_cast<std::size_t>(i)) & 0xFF);
    return b;
  };
  FDB->BeginTransaction();
  for (int i = 0; i < kCount; ++i) {
    FDB->SetSQLText("INSERT INTO " + FTable + " (id, v, b) VALUES (:id, :v, :b)");
    Set(0, ftInteger, Value<std::int32_t>(i));
    if (i % 7 != 0) Set(1, ftString, Raw(text(i)));
    if (i % 11 != 0) Set(2, ftBlob, Raw(i % 5 == 0 ? std::string() : bytes(i)));
    ASSERT_EQ(FDB->ExecSQL(), 1);
  }
  FDB->Commit();
  std::int32_t rows = -1;
  const TPacket p = ParsePacket(Fetch("SELECT id, v, b FROM " + FTable + " ORDER BY id", &rows));
  ASSERT_EQ(rows, kCount);
  ASSERT_EQ(p.Rows.size(), static_cast<std::size_t>(kCount));
  const bool memo = p.Fields.at(1).Type == "bin.hex";  // a driver may call VARCHAR(3000) long text
  for (int i = 0; i < kCount; ++i) {
    std::map<std::string, std::string> want{{"id", std::to_string(i)}};
    if (i % 7 != 0) want["v"] = memo ? B64(text(i)) : text(i);
    if (i % 11 != 0) want["b"] = B64(i % 5 == 0 ? std::string() : bytes(i));
    ExpectRow(p.Rows[static_cast<std::size_t>(i)], want, i + 1);
  }
}

// One name per column, used both as the FIELD's attrname and in the rows: a reader that looks
// values up by attrname finds each column's own value, also for repeated names, for names that
// are not XML names, and where a made-up name could meet a real one.
TEST_P(Conformance, ColumnNamesAreTheSameInFieldsAndRows) {
  Create(FTable, "id INTEGER NOT NULL PRIMARY KEY, a VARCHAR(10), b VARCHAR(10), c VARCHAR(10)");
  Exec("INSERT INTO " + FTable + " (id, a, b, c) VALUES (1, 'A', 'B', 'C')");
  const std::string packet =
      Fetch("SELECT id AS " + Quoted("id") + ", a AS " + Quoted("id") + ", b AS " + Quoted("id_1") +
            ", c AS " + Quoted("A B") + ", id + 1 AS " + Quoted("count(*)") + ", a AS " +
            Quoted("a\x01"
                   "b") +
            ", b AS " + Quoted("1st") + " FROM " + FTable);
  const TXmlPacket x = ReadPacketStrict(packet);
  ASSERT_TRUE(x.Ok()) << x.Error << "\n" << packet;
  const std::vector<std::string> names{
      "id", "id_2", "id_1", "A_x0020_B", "count_x0028__x002A__x0029_", "a_x0001_b", "_x0031_st"};
  EXPECT_EQ(x.Names(), names);
  ASSERT_EQ(x.Rows.size(), 1u);
  const std::vector<std::string> values{"1", "A", "B", "C", "2", "A", "B"};
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(x.Value(0, names[i]), values[i]) << names[i];
}

// Text with line breaks, tabs, control characters and characters beyond the Basic Multilingual
// Plane, stored through parameters and as literal text, comes back exactly from a strict parser
// (but for the controls, which XML 1.0 cannot carry: U+FFFD). A KSC_5601 connection has no
// characters beyond the BMP: "?".
TEST_P(Conformance, TextSurvivesStrictReaders) {
  const TCase& c = GetParam();
  const bool ksc = c.Dialect == TDialect::Firebird && c.Name.find("Unicode") == std::string::npos;
  Create(FTable, "id INTEGER NOT NULL PRIMARY KEY, vc VARCHAR(40), tx " +
                     Type("TEXT", "TEXT", "TEXT", "BLOB SUB_TYPE TEXT"));
  // 😀 (U+1F600) and 𝄞 (U+1D11E) as UTF-16 surrogate pairs, and in UTF-8.
  const std::u16string wide = u"emoji \xD83D\xDE00 \xD834\xDD1E \xD55C";
  const std::string wideUtf8 = "emoji \xF0\x9F\x98\x80 \xF0\x9D\x84\x9E \xED\x95\x9C";
  const std::string wideKsc = "emoji ? ? \xED\x95\x9C";
  const struct {
    std::int32_t Id;
    std::string Text;    // sent as 8-bit text
    std::string Expect;  // read back
  } texts[] = {{1, "crlf\r\nend", "crlf\r\nend"},
               {2, "tab\there\nlf\r", "tab\there\nlf\r"},
               {3, "ctl\x01\x1B!", "ctl\xEF\xBF\xBD\xEF\xBF\xBD!"},
               {4, " <&\"'> ", " <&\"'> "}};
  for (const auto& t : texts) {
    FDB->SetSQLText("INSERT INTO " + FTable + " (id, vc, tx) VALUES (:id, :vc, :tx)");
    Set(0, ftInteger, Value<std::int32_t>(t.Id));
    Set(1, ftString, Raw(Utf8ToAnsi(t.Text)));
    Set(2, ftMemo, Raw(Utf8ToAnsi(t.Text)));
    ASSERT_EQ(FDB->ExecSQL(), 1);
  }
  FDB->SetSQLText("INSERT INTO " + FTable + " (id, vc, tx) VALUES (:id, :vc, :tx)");
  Set(0, ftInteger, Value<std::int32_t>(5));
  Set(1, ftWideString, Utf16(wide));
  Set(2, ftWideMemo, Utf16(wide));
  ASSERT_EQ(FDB->ExecSQL(), 1);
  // As literal text of the statement. Not through the SQLite ODBC driver: its conversion of
  // statement text from UTF-16 breaks at a surrogate pair ("unrecognized token"); parameters
  // pass.
  const bool literal = c.Name != "ADO_SQLite";
  if (literal)
    Exec("INSERT INTO " + FTable + " (id, vc, tx) VALUES (6, '" + wideUtf8 + "', '" + wideUtf8 +
         "')");
  FDB->Commit();
  // Stored by another connection in UTF-8 (for Firebird: the "InterBase" provider's UTF8), read
  // through this one. (A KSC_5601 connection refuses such text: "Cannot transliterate".)
  const bool stored = c.Dialect == TDialect::Firebird && !ksc;
  if (stored) {
    auto writer = CreateVLDatabase(InterBaseParam(true));
    writer->Connect();
    Exec("INSERT INTO " + FTable + " (id, vc, tx) VALUES (7, '" + wideUtf8 + "', '" + wideUtf8 +
             "')",
         writer.get());
  }
  const std::string packet = Fetch("SELECT id, vc, tx FROM " + FTable + " ORDER BY id");
  const TPacket p = ParsePacket(packet);
  ASSERT_EQ(p.Rows.size(), 5u + literal + stored);
  // A memo written as Base64 carries the stored bytes as they are.
  const bool txBase64 = p.Fields.at(2).Type == "bin.hex";
  auto expect = [&](std::size_t ARow, std::int32_t AId, const std::string& AText,
                    const std::string& AStored) {
    const std::map<std::string, std::string> want{
        {"id", std::to_string(AId)}, {"vc", AText}, {"tx", txBase64 ? B64(AStored) : AText}};
    ExpectRow(p.Rows[ARow], want, AId);
  };
  for (const auto& t : texts) expect(static_cast<std::size_t>(t.Id - 1), t.Id, t.Expect, t.Text);
  const std::string& w = ksc ? wideKsc : wideUtf8;
  expect(4, 5, w, w);
  if (literal) expect(5, 6, w, w);
  if (stored) expect(5 + literal, 7, w, w);
  EXPECT_EQ(StrVal("SELECT vc FROM " + FTable + " WHERE id = 5"), ksc ? wideKsc : wideUtf8);
  EXPECT_EQ(StrVal("SELECT vc FROM " + FTable + " WHERE id = 1"), "crlf\r\nend");
  // The parameter reaches the server exactly: compared there, not only read back.
  FDB->SetSQLText("SELECT COUNT(*) FROM " + FTable + " WHERE vc = :v");
  Set(0, ftWideString, Utf16(wide));
  std::string error;
  std::int32_t cxt = 0;
  EXPECT_EQ(FDB->GetStrVal(error, cxt), std::to_string(1 + literal + stored)) << error;
}

// Midnight is 000000 (TIME and TIME(6)); a server time that is no time of day (MySQL's
// -838:59:59 to 838:59:59, PostgreSQL's 24:00:00) fails the fetch naming the column instead of
// becoming another time; as text (GetStrVal) it comes back exactly.
TEST_P(Conformance, TimesOfDay) {
  const TCase& c = GetParam();
  Create(FTable, "id INTEGER NOT NULL PRIMARY KEY, tm TIME, t6 " +
                     Type("TIME", "TIME(6)", "TIME(6)", "TIME"));
  const std::int32_t last = ((23 * 60 + 59) * 60 + 59) * 1000 + 999;
  for (auto [id, ms] : {std::pair{1, 0}, std::pair{2, last}}) {
    FDB->SetSQLText("INSERT INTO " + FTable + " (id, tm, t6) VALUES (:id, :tm, :t6)");
    Set(0, ftInteger, Value<std::int32_t>(id));
    Set(1, ftTime, Value<std::int32_t>(ms));
    Set(2, ftTime, Value<std::int32_t>(ms));
    ASSERT_EQ(FDB->ExecSQL(), 1);
  }
  FDB->Commit();
  const TPacket p = ParsePacket(Fetch("SELECT id, tm, t6 FROM " + FTable + " ORDER BY id"));
  ASSERT_EQ(p.Rows.size(), 2u);
  ExpectRow(p.Rows[0], {{"id", "1"}, {"tm", "000000"}, {"t6", "000000"}}, 1);
  ExpectRow(p.Rows[1], {{"id", "2"}, {"tm", "235959"}, {"t6", "235959"}}, 2);
  EXPECT_EQ(StrVal("SELECT tm FROM " + FTable + " WHERE id = 1"), "00:00:00");

  std::vector<std::string> outside;
  if (c.Dialect == TDialect::MySQL)
    outside = {"-01:00:00", "25:00:00", "24:00:00", "838:59:59", "-838:59:59"};
  if (c.Dialect == TDialect::PostgreSQL) outside = {"24:00:00"};
  for (const std::string& t : outside) {
    SCOPED_TRACE(t);
    Exec("UPDATE " + FTable + " SET t6 = '" + t + "' WHERE id = 1");
    FDB->Commit();
    const std::string error = FetchError("SELECT id, t6 FROM " + FTable + " WHERE id = 1");
    EXPECT_EQ(error, "Column \"t6\" holds the time " + t +
                         ", which is not a time of day (00:00:00 to 23:59:59) and has no form in "
                         "a data packet");
    EXPECT_EQ(StrVal("SELECT t6 FROM " + FTable + " WHERE id = 1"), t);
  }
}

// Numbers at the edges come back exactly: the largest doubles (whose 15-digit form would read
// back as infinity), the 64-bit limits, and MySQL's BIGINT UNSIGNED above 2^63-1 (its digits). A
// column the driver flags unsigned that holds negative numbers (SQLite) is not wrapped either.
TEST_P(Conformance, NumbersAtTheEdges) {
  const TCase& c = GetParam();
  const bool mysql = c.Dialect == TDialect::MySQL;
  Create(FTable, "id INTEGER NOT NULL PRIMARY KEY, fl " +
                     Type("DOUBLE", "DOUBLE PRECISION", "DOUBLE", "DOUBLE PRECISION") +
                     ", bi BIGINT, bu " +
                     Type("BIGINT UNSIGNED", "BIGINT", "BIGINT UNSIGNED", "BIGINT"));
  const struct {
    double Float;
    const char* FloatText;
    std::int64_t Big;
    const char* Unsigned;  // MySQL
    const char* Signed;    // the others
  } rows[] = {
      {1.7976931348623157e308, "1.7976931348623157E308", INT64_MAX, "18446744073709551615", "-1"},
      {-1.7976931348623157e308, "-1.7976931348623157E308", INT64_MIN, "9223372036854775808",
       "-9223372036854775808"},
      {1.79769313486231e308, "1.79769313486231E308", 0, "9223372036854775807",
       "9223372036854775807"},
      {0.1, "0.1", -1, "0", "0"},
  };
  std::int32_t id = 0;
  for (const auto& r : rows) {
    FDB->SetSQLText("INSERT INTO " + FTable + " (id, fl, bi, bu) VALUES (:id, :fl, :bi, " +
                    (mysql ? r.Unsigned : r.Signed) + ")");
    Set(0, ftInteger, Value<std::int32_t>(++id));
    Set(1, ftFloat, Value<double>(r.Float));
    Set(2, ftLargeint, Value<std::int64_t>(r.Big));
    ASSERT_EQ(FDB->ExecSQL(), 1);
  }
  FDB->Commit();
  const TPacket p = ParsePacket(Fetch("SELECT id, fl, bi, bu FROM " + FTable + " ORDER BY id"));
  ASSERT_EQ(p.Rows.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& r = rows[i];
    std::map<std::string, std::string> want{{"id", std::to_string(i + 1)},
                                            {"fl", r.FloatText},
                                            {"bi", std::to_string(r.Big)},
                                            {"bu", mysql ? r.Unsigned : r.Signed}};
    // The SQLite ODBC driver reads a REAL through SQLite's 15-digit text of it, which for the
    // largest doubles already reads as infinity: nothing after the driver can undo that.
    if (c.Name == "ADO_SQLite" && std::fabs(r.Float) > 1.79769313486231e308)
      want["fl"] = p.Rows[i].count("fl") ? p.Rows[i].at("fl") : "";
    ExpectRow(p.Rows[i], want, static_cast<int>(i + 1));
  }
  EXPECT_EQ(StrVal("SELECT bu FROM " + FTable + " WHERE id = 1"), mysql ? rows[0].Unsigned : "-1");
}

std::string CaseName(const ::testing::TestParamInfo<TCase>& AInfo) {
  return AInfo.param.Name;
}

INSTANTIATE_TEST_SUITE_P(Backends, Conformance, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
}  // namespace velmora
