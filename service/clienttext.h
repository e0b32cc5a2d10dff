// Client text in the login and version SQL. The statements run as configured, with the client's
// values bound as text parameters (BindClientText), so client text is never part of a statement
// whatever the database and its literal rules. Only the test-mode log shows the SQL with the
// values substituted as quoted literals.
//
// Thread: any (no state); BindClientText on the session's thread, like every TVLDatabase call.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace velmora {

class TVLDatabase;

// One placeholder name of the login or version SQL (without the ":") and the client's text for it.
struct TVLClientValue {
  std::string_view Name;
  std::string_view Value;
};

// Binds the client's texts to the current statement of ADB as text parameters, through the same
// SetParams path as the values of O: every parameter whose name equals a value's name (ASCII
// letter case ignored) gets that value as a wide string; other parameters stay NULL. A text
// holding a NUL byte is refused (TVLError, -1): a text parameter would end there, silently
// binding another value.
void BindClientText(TVLDatabase& ADB, std::initializer_list<TVLClientValue> AValues);

// AValue as an SQL string literal: in single quotation marks, inner ones doubled.
std::string QuoteSQLLiteral(std::string_view AValue);

// One pass over ASQL: every occurrence of ":" and a value's name (ASCII letter case ignored) is
// replaced by the value as a literal (QuoteSQLLiteral). Replaced text is never searched again.
std::string SubstituteForLog(std::string_view ASQL, std::initializer_list<TVLClientValue> AValues);

// The login SQL with ":grp_id", ":usr_id" and ":passwd" substituted (SubstituteForLog).
std::string LoginSQLForLog(std::string_view ASQL, std::string_view AGroupID,
                           std::string_view AUserID, std::string_view APassword);
// The version SQL with ":type" substituted.
std::string VerSQLForLog(std::string_view ASQL, std::string_view AType);

}  // namespace velmora
