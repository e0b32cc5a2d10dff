/*
 * Binds a client's texts to named statement parameters as UTF-16LE wide strings. Separately, it
 * renders the same SQL with those texts written in as quoted literals for the log. BindClientText
 * needs ADB to hold a current statement whose parameter names it can list.
 */
#include "service/clienttext.h"

#include <cstdint>
#include <string>
#include <vector>

#include "common/asciicase.h"
#include "common/codepage.h"
#include "common/error.h"
#include "common/fieldtype.h"
#include "database/vldatabase.h"

namespace velmora {

namespace {

// UTF-8 text (already valid: the fields are sanitised on receipt) as UTF-16LE bytes.
TBytes Utf16LeOf(std::string_view AText) {
  // The low byte goes first: "A" (U+0041) becomes 41 00. A character outside the Basic
  // Multilingual Plane arrives as two surrogate units, so it takes four bytes.
  const std::u16string units = Utf8ToUtf16(AText);
  TBytes out;
  out.reserve(units.size() * 2);
  for (const char16_t u : units) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

}  // namespace

void BindClientText(TVLDatabase& ADB, std::initializer_list<TVLClientValue> AValues) {
  // All values are checked before any is bound, so a refused text leaves no parameter half set.
  for (const auto& v : AValues)
    if (v.Value.find('\0') != std::string_view::npos)
      throw TVLError("The value for \":" + std::string(v.Name) +
                         "\" holds a NUL byte, which a text parameter cannot carry",
                     -1);
  const std::vector<std::string> names = ADB.GetParamNames();
  TBytes buffer;
  for (std::size_t i = 0; i < names.size(); ++i)
    for (const auto& v : AValues) {
      // For each parameter the first value with a matching name wins. One value can be bound to
      // several parameters that share its name.
      if (!EqualsNoCase(names[i], v.Name)) continue;
      buffer = Utf16LeOf(v.Value);
      if (buffer.size() > static_cast<std::size_t>(INT32_MAX))
        throw TVLError("The value for \":" + std::string(v.Name) + "\" is too long", -1);
      const auto size = static_cast<std::int32_t>(buffer.size());
      // size excludes this appended zero.
      buffer.push_back(0);  // the zero byte SetParams expects after the value
      ADB.SetParams(static_cast<std::int32_t>(i), ftWideString, buffer, size);
      break;
    }
}

std::string QuoteSQLLiteral(std::string_view AValue) {
  std::string out;
  out.reserve(AValue.size() + 2);
  out.push_back('\'');
  for (char c : AValue) {
    // For example, O'Neil becomes 'O''Neil'.
    if (c == '\'') out.push_back(c);
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string SubstituteForLog(std::string_view ASQL, std::initializer_list<TVLClientValue> AValues) {
  std::string out;
  out.reserve(ASQL.size() + 64);
  std::size_t p = 0;
  while (p < ASQL.size()) {
    if (ASQL[p] == ':') {
      const TVLClientValue* hit = nullptr;
      for (const auto& v : AValues)
        if (StartsWithNoCase(ASQL.substr(p + 1), v.Name)) {
          hit = &v;
          break;
        }
      if (hit) {
        out += QuoteSQLLiteral(hit->Value);
        p += 1 + hit->Name.size();
        continue;
      }
    }
    out.push_back(ASQL[p++]);
  }
  return out;
}

std::string LoginSQLForLog(std::string_view ASQL, std::string_view AGroupID,
                           std::string_view AUserID, std::string_view APassword) {
  return SubstituteForLog(ASQL, {{"grp_id", AGroupID}, {"usr_id", AUserID}, {"passwd", APassword}});
}

std::string VerSQLForLog(std::string_view ASQL, std::string_view AType) {
  return SubstituteForLog(ASQL, {{"type", AType}});
}

}  // namespace velmora
