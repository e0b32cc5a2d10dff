// Provider and backend behaviour beyond the conformance suite: settings of the ODBC providers,
// connection failures, IBX's connection lines and its one retained transaction, InterBase's
// statements outside a transaction, the KSC_5601 conversion, and server-specific statements.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "common/codepage.h"
#include "common/error.h"
#include "database/backends/vlibx.h"
#include "database/backends/vlunidac.h"
#include "database/drivers/odbc/odbcprovider.h"
#include "paramvalues.h"
#include "tests/support/servers.h"

namespace velmora {
namespace {

using namespace velmora::test;

std::string Message(const std::function<void()>& AAction, std::int32_t* ANumber = nullptr) {
  try {
    AAction();
  } catch (const TVLError& e) {
    if (ANumber) *ANumber = e.ErrorNo();
    return e.what();
  }
  return "<no error>";
}

std::string StrVal(TVLDatabase& ADB, const std::string& ASQL) {
  ADB.SetSQLText(ASQL);
  std::string error;
  std::int32_t cxt = 0;
  std::string v = ADB.GetStrVal(error, cxt);
  EXPECT_EQ(error, "") << ASQL;
  return v;
}

void Exec(TVLDatabase& ADB, const std::string& ASQL) {
  ADB.SetSQLText(ASQL);
  ADB.ExecSQL();
}

TEST(ODBCProviders, ConnectionStringsFromTheRecord) {
  TVLDBParam p;
  p.ProviderName = "SQL Server";
  p.Server = "db.example";
  p.Port = 1433;
  p.Database = "Sales";
  p.UserName = "sa";
  p.Password = "p;w}";
  p.UseUnicode = true;
  const TVLConnSettings s = BuildConnSettings(p);
  EXPECT_EQ(s.Server, "db.example,1433");
  EXPECT_EQ(SQLServerConnectionString(s),
            "Driver=FreeTDS;Server=db.example;Port=1433;Database=Sales;UID=sa;PWD={p;w}}};"
            "TDS_Version=7.4;ClientCharset=UTF-8;");
  TVLConnSettings noPort = s;
  noPort.Server = "db.example";
  EXPECT_NE(SQLServerConnectionString(noPort).find("Port=1433;"), std::string::npos);

  p.ProviderName = "Oracle";
  p.Port = 1521;
  p.Database = "ORCL";
  const TVLConnSettings o = BuildConnSettings(p);
  EXPECT_EQ(o.Server, "db.example:1521:ORCL");
  EXPECT_EQ(OracleConnectionString(o, "Oracle 19 ODBC driver"),
            "Driver=Oracle 19 ODBC driver;DBQ=//db.example:1521/ORCL;UID=sa;PWD={p;w}}};");
  EXPECT_EQ(OdbcAttribute("K", " v"), "K={ v};");
  EXPECT_EQ(OdbcAttribute("K", "plain"), "K=plain;");
}

TEST(ODBCProviders, ConnectFailuresSayWhatIsMissing) {
  TVLDBParam p;
  p.ProviderName = "SQL Server";
  p.Server = "127.0.0.1";
  p.Port = 1;  // nothing listens there
  p.Database = "master";
  p.UserName = "sa";
  p.Password = "x";
  TVLUniDAC sql;
  sql.SetDBParams(p);
  const std::string m = Message([&] { sql.Connect(); });
  EXPECT_NE(m.find("connect"), std::string::npos) << m;  // FreeTDS: "Unable to connect ..."
  EXPECT_FALSE(sql.GetConnected());

  p.ProviderName = "Oracle";
  TVLUniDAC ora;
  ora.SetDBParams(p);
  const std::string o = Message([&] { ora.Connect(); });
  if (o.find("no Oracle ODBC driver is installed") == std::string::npos)
    GTEST_SKIP() << "this host has an Oracle ODBC driver: " << o;
  EXPECT_EQ(o.rfind("Oracle: no Oracle ODBC driver is installed on this host", 0), 0u) << o;
  EXPECT_FALSE(ora.GetConnected());

  TVLDBParam ado;
  ado.ProviderName = "ADO";
  ado.Server = "127.0.0.1";
  ado.UserName = "u";
  ado.Password = "p";
  auto db = CreateVLDatabase(ado);  // only Database counts, and it is empty
  EXPECT_EQ(Message([&] { db->Connect(); }), "ADO: the connection string (Database) is empty");
  ado.Database = "Driver=No Such Driver;";
  db = CreateVLDatabase(ado);
  EXPECT_NE(Message([&] { db->Connect(); }).find("No Such Driver"), std::string::npos);
}

TEST(Servers, WrongPasswordsCarryTheServersMessageAndNumber) {
  struct TCase {
    TVLDBParam Param;
    int Port;
    std::int32_t Number;
    const char* Text;
  };
  std::vector<TCase> cases{{PgParam(), PgPort(), 28000, "password authentication failed"},
                           {MySQLParam(), MariaDBPort(), 1045, "Access denied"},
                           {InterBaseParam(true), FirebirdPort(), 335544472, "password"},
                           {IBXParam(true), FirebirdPort(), 335544472, "password"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.Param.ProviderName);
    VELMORA_REQUIRE_SERVER(c.Port, c.Param.ProviderName);
    c.Param.Password = "wrong";
    auto db = CreateVLDatabase(c.Param);
    std::int32_t number = -1;
    const std::string m = Message([&] { db->Connect(); }, &number);
    EXPECT_NE(m.find(c.Text), std::string::npos) << m;
    if (c.Param.ProviderName != "PostgreSQL") {  // libpq has no SQLSTATE for a failed login
      EXPECT_EQ(number, c.Number) << m;
    }
    EXPECT_FALSE(db->GetConnected());
  }
}

// Sessions connect and query from their own threads at the same time, each with its own
// database object, as the service runs them (client libraries initialise once, safely).
TEST(Servers, ConcurrentSessionsOnEveryServer) {
  VELMORA_REQUIRE_SERVER(PgPort(), "PostgreSQL");
  VELMORA_REQUIRE_SERVER(MariaDBPort(), "MariaDB");
  VELMORA_REQUIRE_SERVER(FirebirdPort(), "Firebird");
  const std::vector<std::pair<TVLDBParam, std::string>> backends{
      {PgParam(), "SELECT 40 + 2"},
      {MySQLParam(), "SELECT 40 + 2"},
      {InterBaseParam(true), "SELECT 40 + 2 FROM RDB$DATABASE"},
      {IBXParam(true), "SELECT 40 + 2 FROM RDB$DATABASE"},
      {ADOParam(PgOdbc()), "SELECT 40 + 2"},
      {ADOParam(MariaDBOdbc()), "SELECT 40 + 2"}};
  std::vector<std::thread> threads;
  std::vector<std::string> results(backends.size() * 3);
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      const auto& [param, sql] = backends[i % backends.size()];
      try {
        for (int k = 0; k < 5; ++k) {
          auto db = CreateVLDatabase(param);
          db->Connect();
          db->SetSQLText(sql);
          std::string error;
          std::int32_t cxt = 0;
          results[i] = db->GetStrVal(error, cxt) + error;
        }
      } catch (const std::exception& e) {
        results[i] = e.what();
      }
    });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < results.size(); ++i)
    EXPECT_EQ(results[i], "42") << backends[i % backends.size()].first.ProviderName;
}

TEST(IBX, ConnectionLinesReplaceTheDefaults) {
  TVLIBX db;
  EXPECT_EQ(db.ParamLines(), (std::vector<std::string>{"user_name=sysdba", "password=plovtrank"}));
  TVLDBParam p;
  p.ProviderName = "IBX";
  p.Server = "H";
  p.Port = 3050;  // not used
  p.Database = "D";
  p.UserName = "u";
  p.Password = "p";
  db.SetDBParams(p);
  EXPECT_EQ(db.DatabaseName(), "H:D");
  EXPECT_EQ(db.ParamLines(),
            (std::vector<std::string>{"user_name=u", "password=p", "lc_ctype=KSC_5601"}));
  p.UseUnicode = true;
  db.SetDBParams(p);
  EXPECT_EQ(db.ParamLines(),
            (std::vector<std::string>{"user_name=u", "password=p", "lc_ctype=UNICODE_FSS"}));
  EXPECT_EQ(TVLIBX::TransactionLines(),
            (std::vector<std::string>{"read_committed", "rec_version", "nowait"}));
}

// IBX: the first statement starts the one transaction, which commit and rollback retain; what it
// wrote is visible to others only after Commit, and discarded when the object goes.
TEST(IBX, OneRetainedTransaction) {
  VELMORA_REQUIRE_SERVER(FirebirdPort(), "Firebird");
  const std::string table = TableName("vl_ibx_trans");
  auto other = CreateVLDatabase(InterBaseParam(true));
  other->Connect();
  ExecDDL(*other, "RECREATE TABLE " + table + " (id INTEGER NOT NULL PRIMARY KEY)");
  auto db = CreateVLDatabase(IBXParam(true));
  db->Connect();
  EXPECT_FALSE(db->GetInTransaction());
  EXPECT_EQ(StrVal(*db, "SELECT COUNT(*) FROM " + table), "0");
  EXPECT_TRUE(db->GetInTransaction());  // started by the statement, and it stays
  Exec(*db, "INSERT INTO " + table + " (id) VALUES (1)");
  EXPECT_EQ(StrVal(*other, "SELECT COUNT(*) FROM " + table), "0");
  db->Commit();
  EXPECT_TRUE(db->GetInTransaction());
  EXPECT_EQ(StrVal(*other, "SELECT COUNT(*) FROM " + table), "1");
  Exec(*db, "INSERT INTO " + table + " (id) VALUES (2)");
  db->Rollback();
  EXPECT_TRUE(db->GetInTransaction());
  Exec(*db, "INSERT INTO " + table + " (id) VALUES (3)");
  db.reset();  // rolls back retaining, then disconnects
  EXPECT_EQ(StrVal(*other, "SELECT COUNT(*) FROM " + table), "1");
  DropTable(*other, table);
}

// InterBase outside BeginTransaction: each statement commits on its own.
TEST(InterBase, StatementsOutsideATransactionCommitThemselves) {
  VELMORA_REQUIRE_SERVER(FirebirdPort(), "Firebird");
  const std::string table = TableName("vl_ib_auto");
  auto db = CreateVLDatabase(InterBaseParam());
  auto other = CreateVLDatabase(InterBaseParam(true));
  db->Connect();
  other->Connect();
  ExecDDL(*db, "RECREATE TABLE " + table + " (id INTEGER NOT NULL PRIMARY KEY)");
  Exec(*db, "INSERT INTO " + table + " (id) VALUES (1)");
  EXPECT_FALSE(db->GetInTransaction());
  EXPECT_EQ(StrVal(*other, "SELECT COUNT(*) FROM " + table), "1");
  // A failing statement leaves nothing open either.
  EXPECT_THROW(Exec(*db, "INSERT INTO " + table + " (id) VALUES (1)"), TVLError);
  EXPECT_FALSE(db->GetInTransaction());
  // RETURNING gives its row through Fetch; the insert is counted by ExecSQL.
  db->SetSQLText("INSERT INTO " + table + " (id) VALUES (:id) RETURNING id");
  db->SetParams(0, 3, Value<std::int32_t>(7), 4);
  TBytes packet;
  std::string error;
  std::int32_t cxt = 0;
  EXPECT_EQ(db->Fetch(packet, error, cxt), 1) << error;
  EXPECT_NE(Str(packet).find("<ROW ID=\"7\"/>"), std::string::npos) << Str(packet);
  EXPECT_EQ(StrVal(*other, "SELECT COUNT(*) FROM " + table), "2");
  DropTable(*other, table);
}

// A KSC_5601 connection converts both ways: what it writes reads back the same through a UTF8
// connection; a character KSC_5601 lacks becomes "?".
TEST(InterBase, KSC5601ConnectionsConvertBothWays) {
  VELMORA_REQUIRE_SERVER(FirebirdPort(), "Firebird");
  const std::string table = TableName("vl_ksc");
  SetCodePage("CP949");
  auto ksc = CreateVLDatabase(InterBaseParam(false));
  auto utf8 = CreateVLDatabase(InterBaseParam(true));
  ksc->Connect();
  utf8->Connect();
  ExecDDL(*ksc, "RECREATE TABLE " + table + " (id INTEGER, v VARCHAR(20), m BLOB SUB_TYPE TEXT)");
  ksc->SetSQLText("INSERT INTO " + table + " (id, v, m) VALUES (1, :v, :m)");
  ksc->SetParams(0, 24, Utf16(u"\uD55C\uAE00\u00E9\u4E00"), 8);  // 한글é一
  const TBytes memo = Raw(Utf8ToAnsi("메모 텍스트"));
  ksc->SetParams(1, 16, memo, SizeOf(memo));
  EXPECT_EQ(ksc->ExecSQL(), 1);
  Exec(*ksc,
       "INSERT INTO " + table + " (id, v) VALUES (2, '가나')");  // literal in the statement text
  // é is not in KSC_5601 (as CP949 it is: then it survives); 一 (U+4E00) is a Hanja of CP949.
  const std::string v = StrVal(*utf8, "SELECT v FROM " + table + " WHERE id = 1");
  EXPECT_TRUE(v == "한글é一" || v == "한글?一") << v;
  EXPECT_EQ(StrVal(*utf8, "SELECT m FROM " + table + " WHERE id = 1"), "메모 텍스트");
  EXPECT_EQ(StrVal(*utf8, "SELECT v FROM " + table + " WHERE id = 2"), "가나");
  EXPECT_EQ(StrVal(*ksc, "SELECT v FROM " + table + " WHERE id = 2"), "가나");
  EXPECT_EQ(StrVal(*ksc, "SELECT m FROM " + table + " WHERE id = 1"), "메모 텍스트");
  // Korean in a name and in an error message come back as UTF-8.
  EXPECT_EQ(StrVal(*ksc, "SELECT v AS \"이름\" FROM " + table + " WHERE id = 2"), "가나");
  ksc->SetSQLText("SELECT v AS \"이름\" FROM " + table + " WHERE id = 2");
  TBytes packet;
  std::string error;
  std::int32_t cxt = 0;
  ASSERT_EQ(ksc->Fetch(packet, error, cxt), 1) << error;
  EXPECT_NE(Str(packet).find("attrname=\"이름\""), std::string::npos);
  ksc->SetSQLText("SELECT \"없는열\" FROM " + table);
  EXPECT_EQ(ksc->GetStrVal(error, cxt), "");
  EXPECT_NE(error.find("없는열"), std::string::npos) << SanitizeUtf8(error);
  DropTable(*utf8, table);
}

// PostgreSQL: Connect on an open connection reopens it (uncommitted work is gone), and NOT NULL
// follows an ALTER made through ExecSQL.
TEST(PostgreSQL, ReconnectAndCatalogChanges) {
  VELMORA_REQUIRE_SERVER(PgPort(), "PostgreSQL");
  const std::string table = TableName("vl_pg_re");
  auto db = CreateVLDatabase(PgParam());
  db->Connect();
  ExecDDL(*db, "DROP TABLE IF EXISTS " + table);
  ExecDDL(*db, "CREATE TABLE " + table + " (id INTEGER)");
  TBytes packet;
  std::string error;
  std::int32_t cxt = 0;
  db->SetSQLText("SELECT id FROM " + table);
  ASSERT_EQ(db->Fetch(packet, error, cxt), 0) << error;
  EXPECT_NE(Str(packet).find("required=\"false\""), std::string::npos);
  Exec(*db, "ALTER TABLE " + table + " ALTER COLUMN id SET NOT NULL");
  db->SetSQLText("SELECT id FROM " + table);
  ASSERT_EQ(db->Fetch(packet, error, cxt), 0) << error;
  EXPECT_NE(Str(packet).find("required=\"true\""), std::string::npos);
  db->BeginTransaction();
  Exec(*db, "INSERT INTO " + table + " (id) VALUES (1)");
  db->Connect();
  EXPECT_TRUE(db->GetConnected());
  EXPECT_FALSE(db->GetInTransaction());
  EXPECT_EQ(StrVal(*db, "SELECT COUNT(*) FROM " + table), "0");
  // "::" stays a cast next to a parameter; a repeated name binds one value.
  db->SetSQLText("SELECT :a::int + :A::int");
  db->SetParams(0, 3, Value<std::int32_t>(20), 4);
  EXPECT_EQ(db->GetStrVal(error, cxt), "40") << error;
  DropTable(*db, table);
}

// MySQL: a repeated name is bound at each "?" it became; values longer than the first fetch
// buffer come whole, row after row.
TEST(MySQL, RepeatedNamesAndLongValues) {
  VELMORA_REQUIRE_SERVER(MariaDBPort(), "MariaDB");
  const std::string table = TableName("vl_my_long");
  auto db = CreateVLDatabase(MySQLParam());
  db->Connect();
  db->SetSQLText("SELECT :a + :b + :a");
  db->SetParams(0, 3, Value<std::int32_t>(1), 4);
  db->SetParams(1, 3, Value<std::int32_t>(10), 4);
  std::string error;
  std::int32_t cxt = 0;
  EXPECT_EQ(db->GetStrVal(error, cxt), "12") << error;
  Exec(*db, "DROP TABLE IF EXISTS " + table);
  Exec(*db, "CREATE TABLE " + table + " (id INT, v VARCHAR(2000))");
  Exec(*db, "INSERT INTO " + table +
                " VALUES (1, 'short'), (2, REPEAT('x', 1500)), (3, 'y'), "
                "(4, REPEAT('z', 1999))");
  db->SetSQLText("SELECT v FROM " + table + " ORDER BY id");
  TBytes packet;
  ASSERT_EQ(db->Fetch(packet, error, cxt), 4) << error;
  const std::string p = Str(packet);
  EXPECT_NE(p.find("v=\"short\""), std::string::npos);
  EXPECT_NE(p.find("v=\"" + std::string(1500, 'x') + "\""), std::string::npos);
  EXPECT_NE(p.find("v=\"y\""), std::string::npos);
  EXPECT_NE(p.find("v=\"" + std::string(1999, 'z') + "\""), std::string::npos);
  DropTable(*db, table);
}

}  // namespace
}  // namespace velmora

// The Firebird client keeps its authentication's big-number buffers (libtommath) for the life
// of the process; LeakSanitizer reports them as leaks of libfbclient, not of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfbclient.so\nleak:libtommath.so\n";
}
