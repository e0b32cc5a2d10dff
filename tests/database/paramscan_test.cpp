/*
 * Checks that ScanSQL turns named :parameters into each dialect's native placeholders and collects
 * their names, using three dialect configurations. Each table case gives the input SQL, the
 * expected rewritten text and the distinct names in first-seen order. A second test checks the
 * per-occurrence index list that the positional style needs.
 */
#include "database/paramscan.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

const TVLSQLDialect kSQLite{TVLPlaceholderStyle::QuestionNumbered, false, true, true};
const TVLSQLDialect kPg{
    TVLPlaceholderStyle::DollarNumbered, false, false, false, false, true, true};
const TVLSQLDialect kMy{TVLPlaceholderStyle::Question, true, true, false, true};

// Names match case-insensitively, so :A reuses ?1. Colons inside quotes, brackets, comments,
// dollar-quoted bodies, :: casts and := stay untouched. Backslashes hide a quote only in dialects
// that enable them. A colon right after an identifier, as in t.x:y, still starts a parameter.
TEST(ParamScan, PlaceholdersOutsideLiteralsAndComments) {
  struct Case {
    const char* sql;
    TVLSQLDialect dialect;
    const char* native;
    std::vector<std::string> names;
  } cases[] = {
      {"SELECT NAME FROM EMP WHERE ID = :ID",
       kSQLite,
       "SELECT NAME FROM EMP WHERE ID = ?1",
       {"ID"}},
      {"select :a, :b, :A, :c1", kSQLite, "select ?1, ?2, ?1, ?3", {"a", "b", "c1"}},
      {"select ':x', \":y\", `:z`, [:w], :v",
       kSQLite,
       "select ':x', \":y\", `:z`, [:w], ?1",
       {"v"}},
      {"select 'it''s :no', :yes", kSQLite, "select 'it''s :no', ?1", {"yes"}},
      {"select 1 -- :c\n, :d /* :e */", kSQLite, "select 1 -- :c\n, ?1 /* :e */", {"d"}},
      {"select x::int, :p::text, a := 1, ':'", kPg, "select x::int, $1::text, a := 1, ':'", {"p"}},
      {"select $$ :no $$, $t$ :no $t$, :k", kPg, "select $$ :no $$, $t$ :no $t$, $1", {"k"}},
      {"select 'a\\' :no', :m # :c\n, :m", kMy, "select 'a\\' :no', ? # :c\n, ?", {"m"}},
      {R"(select "a\" :no", :m)", kMy, R"(select "a\" :no", ?)", {"m"}},
      {R"(select E'a\' :no', e'\\', 'b\', :k)",
       kPg,
       R"(select E'a\' :no', e'\\', 'b\', $1)",
       {"k"}},
      {"select note'x', :k", kPg, "select note'x', $1", {"k"}},
      {"select :이름, :_1, :2", kSQLite, "select ?1, ?2, ?3", {"이름", "_1", "2"}},
      {"select ':unterminated", kSQLite, "select ':unterminated", {}},
      {"time '12:30:00', t.x:y", kSQLite, "time '12:30:00', t.x?1", {"y"}},
  };
  for (const auto& c : cases) {
    const auto r = ScanSQL(c.sql, c.dialect);
    EXPECT_EQ(r.NativeSQL, c.native) << c.sql;
    EXPECT_EQ(r.Names, c.names) << c.sql;
  }
}

TEST(ParamScan, PositionalStyleListsEveryOccurrence) {
  const auto r = ScanSQL("update t set a = :x, b = :y where a = :X or c = :z", kMy);
  EXPECT_EQ(r.NativeSQL, "update t set a = ?, b = ? where a = ? or c = ?");
  EXPECT_EQ(r.Names, (std::vector<std::string>{"x", "y", "z"}));
  // Question style emits one ? per occurrence, so Occurrences maps each occurrence in order to its
  // index in Names; :X reuses index 0 of :x.
  EXPECT_EQ(r.Occurrences, (std::vector<int>{0, 1, 0, 2}));
}

}  // namespace
}  // namespace velmora
