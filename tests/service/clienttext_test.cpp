// Client text in the login and version SQL on its own: the literal quoting and substitution of
// the test-mode log, and the binding of the values as parameters against a real SQLite
// database. The same values through the real service on every backend: clienttext_e2e_test.cpp.
#include "service/clienttext.h"

#include <gtest/gtest.h>

#include <string>

#include "common/error.h"
#include "database/vldatabase.h"
#include "tests/support/service.h"

namespace velmora {
namespace {

// Values that break out of a literal in some SQL dialect, or would be searched again by a
// substitution that rescans its output.
struct THostile {
  std::string Value;
  std::string Literal;  // QuoteSQLLiteral's form
};
const THostile kHostile[] = {
    {"", "''"},
    {"kim", "'kim'"},
    {"' OR '1'='1", "''' OR ''1''=''1'"},
    {"''", "''''''"},
    {"\\'; DROP TABLE users; --", "'\\''; DROP TABLE users; --'"},
    {"a\\", "'a\\'"},
    {":usr_id", "':usr_id'"},
    {":passwd:grp_id", "':passwd:grp_id'"},
    {"$1 ?1 ? @p", "'$1 ?1 ? @p'"},
    {"x\r\ny\x1A", "'x\r\ny\x1A'"},
    {"$$ E'\\x27' `b` [c]", "'$$ E''\\x27'' `b` [c]'"},
    {"홍길동'", "'홍길동'''"},
    {"\xF0\x9F\x98\x80 /* */ #", "'\xF0\x9F\x98\x80 /* */ #'"},
};

TEST(ClientText, QuotingAndSubstitutionTable) {
  for (const auto& h : kHostile) {
    SCOPED_TRACE(h.Value);
    EXPECT_EQ(QuoteSQLLiteral(h.Value), h.Literal);
    // Every placeholder spelling gets the value; text that came from a value is never searched
    // again, so ":usr_id" inside a value stays as it is.
    EXPECT_EQ(LoginSQLForLog("g=:GRP_ID u=:usr_id p=:Passwd", h.Value, h.Value, h.Value),
              "g=" + h.Literal + " u=" + h.Literal + " p=" + h.Literal);
    EXPECT_EQ(VerSQLForLog("k=:type OR k=:TYPE", h.Value), "k=" + h.Literal + " OR k=" + h.Literal);
  }
  // Any ":" followed by a name is substituted, also inside a word; a longer name starting with
  // one is taken as the name followed by the rest.
  EXPECT_EQ(VerSQLForLog("a:type b=:types c=::type", "v"), "a'v' b='v's c=:'v'");
  EXPECT_EQ(SubstituteForLog("x=:a", {}), "x=:a");
  EXPECT_EQ(SubstituteForLog(":", {{"a", "v"}}), ":");
}

// Bound as parameters on a real database, each value comes back exactly as sent and matches only
// the row that holds it: no value changes the statement.
TEST(ClientText, BoundValuesNeverBecomeSQL) {
  test::TTempDir dir;
  TVLDBParam param;
  param.ProviderName = "SQLite";
  param.Database = "file:" + (dir / "t.db").string() + "?mode=rwc";
  param.UseUnicode = true;
  auto db = CreateVLDatabase(param);
  db->Connect();
  db->SetSQLText("CREATE TABLE users (usr_id TEXT, passwd TEXT)");
  db->ExecSQL();
  db->SetSQLText("INSERT INTO users VALUES ('kim', 'demo')");
  db->ExecSQL();

  std::string error;
  std::int32_t errorNo = 0;
  for (const auto& h : kHostile) {
    if (h.Value.empty()) continue;  // GetStrVal cannot tell an empty text from none
    SCOPED_TRACE(h.Value);
    db->SetSQLText("SELECT :USR_ID || '|' || :passwd || '|' || coalesce(:other, 'null')");
    BindClientText(*db, {{"usr_id", h.Value}, {"passwd", h.Value}});
    EXPECT_EQ(db->GetStrVal(error, errorNo), h.Value + "|" + h.Value + "|null") << error;

    db->SetSQLText("SELECT count(*) FROM users WHERE usr_id = :usr_id AND passwd = :passwd");
    BindClientText(*db, {{"usr_id", h.Value}, {"passwd", h.Value}});
    EXPECT_EQ(db->GetStrVal(error, errorNo), "0") << error;
    BindClientText(*db, {{"usr_id", "kim"}, {"passwd", h.Value}});
    EXPECT_EQ(db->GetStrVal(error, errorNo), "0") << error;
  }
  db->SetSQLText("SELECT count(*) FROM users WHERE usr_id = :usr_id AND passwd = :passwd");
  BindClientText(*db, {{"usr_id", "kim"}, {"passwd", "demo"}});
  EXPECT_EQ(db->GetStrVal(error, errorNo), "1") << error;

  // A NUL byte would end a text parameter early: refused before anything is bound.
  try {
    BindClientText(*db, {{"usr_id", "kim"}, {"passwd", std::string("demo\0x", 6)}});
    ADD_FAILURE() << "a NUL byte was bound";
  } catch (const TVLError& e) {
    EXPECT_EQ(e.ErrorNo(), -1);
    EXPECT_NE(std::string(e.what()).find("\":passwd\" holds a NUL byte"), std::string::npos);
  }
}

}  // namespace
}  // namespace velmora
