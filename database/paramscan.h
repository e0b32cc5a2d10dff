// The ":name" parameter scanner: finds the placeholders of a statement and rewrites them into a
// client library's native form.
//
// Rules: a placeholder is ":" followed by one or more name characters (ASCII letters, digits,
// "_", "$" and any byte of a multi-byte UTF-8 character). It is not recognised inside string
// literals ('...', with '' as an escaped quote), quoted identifiers ("..." and, where the
// dialect says so, `...` and [...]), line comments (-- and, where the dialect says so, #),
// block comments (/* ... */), and, where the dialect says so, dollar-quoted strings ($$...$$,
// $tag$...$tag$). With backslash escapes (MySQL) they apply inside '...' and "..."; E'...'
// strings (PostgreSQL) always take them. "::" is a cast and is copied unchanged, and so is a ":"
// not followed by a name character (":=" for example). Names are compared without regard to ASCII
// letter case: each distinct name is one parameter, numbered by its first appearance, and every
// occurrence is bound to it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora {

enum class TVLPlaceholderStyle {
  QuestionNumbered,  // ?1, ?2 ... (SQLite): one number per distinct name
  DollarNumbered,    // $1, $2 ... (PostgreSQL)
  Question,          // ? per occurrence (MySQL, Firebird, ODBC): see Occurrences
};

struct TVLSQLDialect {
  TVLPlaceholderStyle Style = TVLPlaceholderStyle::QuestionNumbered;
  bool BackslashEscapes = false;     // '\'' inside string literals (MySQL)
  bool BacktickIdentifiers = false;  // `name` (MySQL, SQLite)
  bool BracketIdentifiers = false;   // [name] (SQL Server, SQLite)
  bool HashComments = false;         // # to end of line (MySQL)
  bool DollarQuotes = false;         // $$...$$ and $tag$...$tag$ (PostgreSQL)
  bool EscapeStrings = false;        // E'...' with backslash escapes (PostgreSQL)
};

struct TVLScannedSQL {
  std::string NativeSQL;           // the statement with native placeholders
  std::vector<std::string> Names;  // distinct names as first written, in order of appearance
  std::vector<int> Occurrences;    // for each placeholder in NativeSQL, its index into Names
};

TVLScannedSQL ScanSQL(std::string_view ASQL, const TVLSQLDialect& ADialect);

}  // namespace velmora
