// Column kinds per server type, as docs/database.md lists them: one table per provider with a
// column of every type, one row written by SQL literals, fetched into a packet.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/codepage.h"
#include "common/error.h"
#include "database/vldatabase.h"
#include "paramvalues.h"
#include "tests/support/servers.h"

namespace velmora {
namespace {

using namespace velmora::test;

// One column of the test table. Type and Literal go into the CREATE and INSERT statements, and
// Field and Value are what the fetched packet must hold for that column.
struct TColumnCase {
  const char* Type;     // the column's declared type
  const char* Literal;  // the value, as an SQL literal
  // Compared with the text after `<FIELD attrname="cN" ` up to the next '/', so it holds the
  // attributes only, without the element's closing characters.
  const char* Field;    // the FIELD element after attrname="cN"
  // CheckTypes reads nullptr as "the ROW element has no cN attribute at all", which is how a NULL
  // must appear.
  const char* Value;    // the ROW value; nullptr for NULL
};

// Returns the text between the first AFrom at or after AFromPos and the next AEnd. For example,
// Piece(`a c1="7" b`, ` c1="`, '"') gives "7". A missing AFrom gives a "<missing …>" marker, so
// the EXPECT_EQ fails with a readable message. A missing AEnd makes b npos, and substr then
// returns the rest of the string.
std::string Piece(const std::string& APacket, const std::string& AFrom, char AEnd,
                  std::size_t AFromPos = 0) {
  const auto a = APacket.find(AFrom, AFromPos);
  if (a == std::string::npos) return "<missing " + AFrom + ">";
  // The search for AEnd starts after AFrom, because AFrom itself may end with AEnd (the attribute
  // prefix ends with '"').
  const auto b = APacket.find(AEnd, a + AFrom.size());
  return APacket.substr(a + AFrom.size(), b - a - AFrom.size());
}

// Creates the table, inserts the row, fetches it and checks every column.
void CheckTypes(const TVLDBParam& AParam, const std::string& ABase,
                const std::vector<TColumnCase>& ACases, bool ARecreate,
                const std::vector<std::string>& ASetup = {}) {
  const std::string ATable = TableName(ABase);
  auto db = CreateVLDatabase(AParam);
  db->Connect();
  // Setup statements run on the same connection before any DDL. PostgreSQL uses this to set the
  // session time zone that its TIMESTAMPTZ expectation relies on.
  for (const auto& s : ASetup) {
    db->SetSQLText(s);
    db->ExecSQL();
  }
  std::string columns, values, names;
  for (std::size_t i = 0; i < ACases.size(); ++i) {
    const std::string n = "c" + std::to_string(i);
    columns += (i ? ", " : "") + n + " " + ACases[i].Type;
    values += std::string(i ? ", " : "") + ACases[i].Literal;
    names += (i ? ", " : "") + n;
  }
  // With ARecreate (Firebird), RECREATE TABLE replaces any existing table by itself. Otherwise the
  // table is dropped first, so one left over from an earlier run doesn't make CREATE fail.
  if (!ARecreate) ExecDDL(*db, "DROP TABLE IF EXISTS " + ATable);
  ExecDDL(*db, std::string(ARecreate ? "RECREATE" : "CREATE") + " TABLE " + ATable + " (" +
                   columns + ")");
  db->SetSQLText("INSERT INTO " + ATable + " (" + names + ") VALUES (" + values + ")");
  // Exactly one row must be inserted, and it is committed before the SELECT fetches it.
  EXPECT_EQ(db->ExecSQL(), 1);
  db->Commit();
  db->SetSQLText("SELECT " + names + " FROM " + ATable);
  TBytes packet;
  std::string error;
  std::int32_t cxt = 0;
  // Fetch must report 1, with the error text shown otherwise. ASSERT returns from CheckTypes, so
  // no column is checked against a failed packet and the table is not dropped. The next run's DROP
  // or RECREATE removes it.
  ASSERT_EQ(db->Fetch(packet, error, cxt), 1) << error;
  const std::string p = Str(packet);
  // Value lookups start at the first "<ROW ", so they search only the row's attributes and not the
  // FIELD metadata. If no row is present, row is npos, and every find from it returns npos.
  const auto row = p.find("<ROW ");
  for (std::size_t i = 0; i < ACases.size(); ++i) {
    std::string n = "c" + std::to_string(i);
    // For these two providers the packet's names are expected in upper case (C0, C1, …), as
    // Firebird folds unquoted identifiers.
    if (AParam.ProviderName == "InterBase" || AParam.ProviderName == "IBX")
      n = "C" + std::to_string(i);
    SCOPED_TRACE(std::string(ACases[i].Type) + " " + ACases[i].Literal);
    EXPECT_EQ(Piece(p, "<FIELD attrname=\"" + n + "\" ", '/'), ACases[i].Field);
    const std::string attr = " " + n + "=\"";
    // A NULL column must leave no ` cN="` attribute anywhere after the row's start.
    if (ACases[i].Value == nullptr)
      EXPECT_EQ(p.find(attr, row), std::string::npos);
    else
      EXPECT_EQ(Piece(p, attr, '"', row), ACases[i].Value);
  }
  DropTable(*db, ATable);
}

// PostgreSQL expectations include the following. NUMERIC comes as a string whose WIDTH is the
// scale, padded to that many decimals. MONEY comes as i8 yet prints "-1234.5". Unbounded VARCHAR,
// TEXT, BYTEA and INTERVAL come as base64 TypedBinary; for example, 'ab' becomes "YWI=". UUID
// becomes a braced upper-case string of width 38.
TEST(TypeMapping, PostgreSQL) {
  VELMORA_REQUIRE_SERVER(PgPort(), "PostgreSQL");
  const std::vector<TColumnCase> cases{
      {"SMALLINT NOT NULL", "-3", R"(fieldtype="i2" required="true" WIDTH="0")", "-3"},
      {"INTEGER", "70000", R"(fieldtype="int" required="false" WIDTH="0")", "70000"},
      {"BIGINT", "-9007199254740993", R"(fieldtype="i8" required="false" WIDTH="0")",
       "-9007199254740993"},
      {"REAL", "1.5", R"(fieldtype="r8" required="false" WIDTH="0")", "1.5"},
      {"DOUBLE PRECISION", "0.1", R"(fieldtype="r8" required="false" WIDTH="0")", "0.1"},
      {"NUMERIC(10,4)", "12.5", R"(fieldtype="string" required="false" WIDTH="4")", "12.5000"},
      {"NUMERIC(30,10)", "-1.5", R"(fieldtype="string" required="false" WIDTH="10")",
       "-1.5000000000"},
      {"NUMERIC", "3.25", R"(fieldtype="string" required="false" WIDTH="0")", "3.25"},
      {"MONEY", "-1234.5", R"(fieldtype="i8" required="false" WIDTH="0")", "-1234.5"},
      {"DATE", "'2012-12-27'", R"(fieldtype="date" required="false" WIDTH="0")", "20121227"},
      {"TIME(3)", "'13:34:49.999'", R"(fieldtype="time" required="false" WIDTH="0")", "133449"},
      {"TIMESTAMP(3)", "'2012-12-27 13:34:49.005'",
       R"(fieldtype="datetime" required="false" WIDTH="0")", "20121227T13:34:4905"},
      {"TIMESTAMPTZ", "'2012-12-27 13:34:49+00'",
       R"(fieldtype="datetime" required="false" WIDTH="0")", "20121227T13:34:4900"},
      {"CHAR(3)", "'a'", R"(fieldtype="string" SUBTYPE="FixedChar" required="false" WIDTH="3")",
       "a"},
      {"VARCHAR(10)", "'a&b'", R"(fieldtype="string" required="false" WIDTH="10")", "a&amp;b"},
      {"VARCHAR", "'ab'", R"(fieldtype="bin.hex" SUBTYPE="TypedBinary" required="false" WIDTH="0")",
       "YWI="},
      {"TEXT", "'한'", R"(fieldtype="bin.hex" SUBTYPE="TypedBinary" required="false" WIDTH="0")",
       "7ZWc"},
      {"BYTEA", "'\\x00ff'",
       R"(fieldtype="bin.hex" SUBTYPE="TypedBinary" required="false" WIDTH="0")", "AP8="},
      {"BOOLEAN", "true", R"(fieldtype="boolean" required="false" WIDTH="0")", "True"},
      {"UUID", "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'",
       R"(fieldtype="string" required="false" WIDTH="38")",
       "{A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11}"},
      {"INTERVAL", "'1 day'",
       R"(fieldtype="bin.hex" SUBTYPE="TypedBinary" required="false" WIDTH="0")", "MSBkYXk="},
      {"INTEGER", "NULL", R"(fieldtype="int" required="false" WIDTH="0")", nullptr},
  };
  // With the session in UTC, the TIMESTAMPTZ literal at +00 reads back as 13:34:49, matching
  // "20121227T13:34:4900".
  CheckTypes(PgParam(), "vl_types_pg", cases, false, {"SET TIME ZONE 'UTC'"});
}

// Runs against the MariaDB server. TINYINT(1) comes as boolean, and unsigned types take the next
// wider kind: SMALLINT UNSIGNED as int, INT UNSIGNED as i8. A TIMESTAMP at midnight is written
// without a time part, as "20121227".
TEST(TypeMapping, MySQL) {
  VELMORA_REQUIRE_SERVER(MariaDBPort(), "MariaDB");
  const std::vector<TColumnCase> cases{
      {"TINYINT NOT NULL", "-3", R"(fieldtype="i2" required="true" WIDTH="0")", "-3"},
      {"TINYINT(1)", "1", R"(fieldtype="boolean" required="false" WIDTH="0")", "True"},
      {"SMALLINT UNSIGNED", "65535", R"(fieldtype="int" required="false" WIDTH="0")", "65535"},
      {"MEDIUMINT", "-8000000", R"(fieldtype="int" required="false" WIDTH="0")", "-8000000"},
      {"INT UNSIGNED", "4000000000", R"(fieldtype="i8" required="false" WIDTH="0")", "4000000000"},
      {"BIGINT UNSIGNED", "18446744073709551615", R"(fieldtype="i8" required="false" WIDTH="0")",
       "18446744073709551615"},
      {"FLOAT", "1.5", R"(fieldtype="r8" required="false" WIDTH="0")", "1.5"},
      {"DOUBLE", "0.1", R"(fieldtype="r8" required="false" WIDTH="0")", "0.1"},
      {"DECIMAL(10,4)", "12.5", R"(fieldtype="string" required="false" WIDTH="4")", "12.5000"},
      {"DECIMAL(30,10)", "-1.5", R"(fieldtype="string" required="false" WIDTH="10")",
       "-1.5000000000"},
      {"DATE", "'2012-12-27'", R"(fieldtype="date" required="false" WIDTH="0")", "20121227"},
      {"TIME", "'13:34:49'", R"(fieldtype="time" required="false" WIDTH="0")", "133449"},
      {"DATETIME(3)", "'2012-12-27 13:34:49.005'",
       R"(fieldtype="datetime" required="false" WIDTH="0")", "20121227T13:34:4905"},
      {"TIMESTAMP NULL", "'2012-12-27 00:00:00'",
       R"(fieldtype="datetime" required="false" WIDTH="0")", "20121227"},
      {"YEAR", "2024", R"(fieldtype="i2" required="false" WIDTH="0")", "2024"},
      {"CHAR(3)", "'a'", R"(fieldtype="string" SUBTYPE="FixedChar" required="false" WIDTH="3")",
       "a"},
      {"VARCHAR(10)", "'한&'", R"(fieldtype="string" required="false" WIDTH="10")", "한&amp;"},
      {"TEXT", "'ab'", R"(fieldtype="bin.hex" SUBTYPE="TypedBinary" required="false" WIDTH="0")",
       "YWI="},
      {"BINARY(4)", "X'00010203'",
       R"(fieldtype="bin.hex" SUBTYPE="TypedBinary" required="false" WIDTH="0")", "AAECAw=="},
      {"VARBINARY(8)", "X'FF'",
       R"(fieldtype="bin.hex" SUBTYPE="TypedBinary" required="false" WIDTH="0")", "/w=="},
      {"BLOB", "X''", R"(fieldtype="bin.hex" SUBTYPE="TypedBinary" required="false" WIDTH="0")",
       ""},
      {"ENUM('a','bb')", "'bb'", R"(fieldtype="string" required="false" WIDTH="2")", "bb"},
      {"INT", "NULL", R"(fieldtype="int" required="false" WIDTH="0")", nullptr},
  };
  // ARecreate is false, so the table is dropped with DROP TABLE IF EXISTS and then created.
  CheckTypes(MySQLParam(), "vl_types_my", cases, false);
}

// Both Firebird providers share these cases. The one difference is CHAR values: with AIBX the
// expected value keeps the trailing pad spaces up to the declared length ("a  "), while the
// InterBase provider's is trimmed ("a").
std::vector<TColumnCase> FirebirdCases(bool AIBX) {
  return {
      {"SMALLINT NOT NULL", "-3", R"(fieldtype="i2" required="true" WIDTH="0")", "-3"},
      {"INTEGER", "70000", R"(fieldtype="int" required="false" WIDTH="0")", "70000"},
      {"BIGINT", "-9007199254740993", R"(fieldtype="i8" required="false" WIDTH="0")",
       "-9007199254740993"},
      {"FLOAT", "1.5", R"(fieldtype="r8" required="false" WIDTH="0")", "1.5"},
      {"DOUBLE PRECISION", "0.1", R"(fieldtype="r8" required="false" WIDTH="0")", "0.1"},
      {"NUMERIC(10,4)", "12.5", R"(fieldtype="string" required="false" WIDTH="4")", "12.5000"},
      {"NUMERIC(18,6)", "-0.5", R"(fieldtype="string" required="false" WIDTH="6")", "-0.500000"},
      {"DECIMAL(9,2)", "0.05", R"(fieldtype="string" required="false" WIDTH="2")", "0.05"},
      {"DATE", "'2012-12-27'", R"(fieldtype="date" required="false" WIDTH="0")", "20121227"},
      {"TIME", "'13:34:49.999'", R"(fieldtype="time" required="false" WIDTH="0")", "133449"},
      {"TIMESTAMP", "'2012-12-27 13:34:49.005'",
       R"(fieldtype="datetime" required="false" WIDTH="0")", "20121227T13:34:4905"},
      {"CHAR(3)", "'a'", R"(fieldtype="string" SUBTYPE="FixedChar" required="false" WIDTH="3")",
       AIBX ? "a  " : "a"},
      {"CHAR(3)", "'한'", R"(fieldtype="string" SUBTYPE="FixedChar" required="false" WIDTH="3")",
       AIBX ? "한  " : "한"},
      {"VARCHAR(10)", "'a&b'", R"(fieldtype="string" required="false" WIDTH="10")", "a&amp;b"},
      {"CHAR(2) CHARACTER SET OCTETS", "x'00FF'",
       R"(fieldtype="bin.hex" SUBTYPE="TypedBinary" required="false" WIDTH="0")", "AP8="},
      {"BLOB SUB_TYPE TEXT", "'한'",
       R"(fieldtype="bin.hex" SUBTYPE="TypedBinary" required="false" WIDTH="0")", "7ZWc"},
      {"BLOB SUB_TYPE BINARY", "x'0001'",
       R"(fieldtype="bin.hex" SUBTYPE="TypedBinary" required="false" WIDTH="0")", "AAE="},
      {"BOOLEAN", "true", R"(fieldtype="boolean" required="false" WIDTH="0")", "True"},
      {"INTEGER", "NULL", R"(fieldtype="int" required="false" WIDTH="0")", nullptr},
  };
}

TEST(TypeMapping, InterBase) {
  VELMORA_REQUIRE_SERVER(FirebirdPort(), "Firebird");
  // Sets the code page before the InterBase provider runs. The IBX test below does not set one.
  SetCodePage("CP949");
  // true selects RECREATE TABLE, which Firebird accepts in place of DROP TABLE IF EXISTS followed
  // by CREATE.
  CheckTypes(InterBaseParam(), "vl_types_ib", FirebirdCases(false), true);
}

TEST(TypeMapping, IBX) {
  VELMORA_REQUIRE_SERVER(FirebirdPort(), "Firebird");
  // The names here are also expected in upper case, by the provider check in CheckTypes.
  CheckTypes(IBXParam(), "vl_types_ibx", FirebirdCases(true), true);
}

}  // namespace
}  // namespace velmora
