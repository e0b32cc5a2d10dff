/*
 * Rewrites ":name" placeholders of an SQL statement into a dialect's native markers in one
 * left-to-right pass. ScanSQL walks the text with an index i and sends each quoted literal,
 * identifier, comment or dollar-quoted string to a skip step that only advances i. Untouched text
 * is copied in chunks by flush, so every byte except the placeholders reaches NativeSQL unchanged.
 * Names are collected case-insensitively through SameName, and each placeholder records its Names
 * index in Occurrences.
 */
#include "database/paramscan.h"

#include <cstring>

namespace velmora {

namespace {

// Bytes 0x80 and above count as name characters, so every byte of a multi-byte UTF-8 sequence
// extends a name.
bool IsNameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c >= 0x80;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Only ASCII A to Z are folded (adding 32 gives the lower-case letter); other bytes must match
    // exactly, so "Id" equals "ID" but non-ASCII letters compare byte for byte.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Position just after the literal that starts at i with the quote character q (doubled quote =
// escaped quote; backslash escapes when allowed). An unterminated literal runs to the end.
std::size_t SkipQuoted(std::string_view s, std::size_t i, char q, bool ABackslash) {
  // Starts one past the opening quote; a backslash skips the byte after it, so with escapes on,
  // 'a\'b' ends at its final quote.
  for (++i; i < s.size(); ++i) {
    if (ABackslash && s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == q) {
      // A doubled quote stays inside the literal: in 'it''s' the scan continues past both quotes.
      if (i + 1 < s.size() && s[i + 1] == q) {
        ++i;
        continue;
      }
      return i + 1;
    }
  }
  return s.size();
}

// A dollar quote tag at i ("$$" or "$tag$"); returns its length, 0 when there is none.
std::size_t DollarTag(std::string_view s, std::size_t i) {
  // Tag characters are letters, "_" and bytes 0x80 and above, with digits allowed after the first.
  // "$1" has a digit first, so it returns 0 and is plain text. The length counts both dollars:
  // "$tag$" gives 5.
  std::size_t j = i + 1;
  while (j < s.size() && s[j] != '$') {
    const auto c = static_cast<unsigned char>(s[j]);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80 ||
                    (j > i + 1 && c >= '0' && c <= '9');
    if (!ok) return 0;
    ++j;
  }
  return j < s.size() ? j - i + 1 : 0;
}

}  // namespace

TVLScannedSQL ScanSQL(std::string_view s, const TVLSQLDialect& d) {
  TVLScannedSQL out;
  out.NativeSQL.reserve(s.size() + 8);
  std::size_t i = 0, copied = 0;
  auto flush = [&](std::size_t upto) {
    out.NativeSQL.append(s.substr(copied, upto - copied));
    copied = upto;
  };
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\'') {
      // E'...' takes backslash escapes only when the E stands alone, at the start or after a
      // non-name byte, so in "type'x'" the e belongs to a name and does not count.
      const bool eString = d.EscapeStrings && i > 0 && (s[i - 1] == 'E' || s[i - 1] == 'e') &&
                           (i == 1 || !IsNameChar(static_cast<unsigned char>(s[i - 2])));
      i = SkipQuoted(s, i, '\'', d.BackslashEscapes || eString);
    } else if (c == '"') {
      i = SkipQuoted(s, i, '"', d.BackslashEscapes);
    } else if (c == '`' && d.BacktickIdentifiers) {
      i = SkipQuoted(s, i, '`', false);
    } else if (c == '[' && d.BracketIdentifiers) {
      const auto e = s.find(']', i + 1);
      i = e == std::string_view::npos ? s.size() : e + 1;
    } else if ((c == '-' && i + 1 < s.size() && s[i + 1] == '-') || (c == '#' && d.HashComments)) {
      const auto e = s.find('\n', i);
      i = e == std::string_view::npos ? s.size() : e + 1;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      const auto e = s.find("*/", i + 2);
      i = e == std::string_view::npos ? s.size() : e + 2;
    } else if (c == '$' && d.DollarQuotes &&
               (i == 0 || !IsNameChar(static_cast<unsigned char>(s[i - 1])))) {
      const std::size_t tagLen = DollarTag(s, i);
      if (tagLen == 0) {
        ++i;
      } else {
        // The closing delimiter is the same tag text; without it the rest of the statement is
        // treated as quoted.
        const auto e = s.find(s.substr(i, tagLen), i + tagLen);
        i = e == std::string_view::npos ? s.size() : e + tagLen;
      }
    } else if (c == ':') {
      // The whole run of colons is consumed, so the name after "::" (as in x::int) is never taken
      // as a placeholder.
      if (i + 1 < s.size() && s[i + 1] == ':') {
        i += 2;  // a cast
        while (i < s.size() && s[i] == ':') ++i;
        continue;
      }
      std::size_t j = i + 1;
      while (j < s.size() && IsNameChar(static_cast<unsigned char>(s[j]))) ++j;
      // A colon with no name character after it, as in ":=", stays in the text.
      if (j == i + 1) {
        ++i;
        continue;
      }
      const std::string_view name = s.substr(i + 1, j - i - 1);
      int index = -1;
      // Linear search over the names seen so far; the first spelling is the one kept in Names.
      for (std::size_t k = 0; k < out.Names.size(); ++k)
        if (SameName(out.Names[k], name)) {
          index = static_cast<int>(k);
          break;
        }
      if (index < 0) {
        index = static_cast<int>(out.Names.size());
        out.Names.emplace_back(name);
      }
      // For ":Id = :x or :ID", QuestionNumbered gives "?1 = ?2 or ?1", DollarNumbered "$1 = $2 or
      // $1" and Question "? = ? or ?"; Names is {Id, x} and Occurrences {0, 1, 0}.
      flush(i);
      switch (d.Style) {
        case TVLPlaceholderStyle::QuestionNumbered:
          out.NativeSQL += '?';
          out.NativeSQL += std::to_string(index + 1);
          break;
        case TVLPlaceholderStyle::DollarNumbered:
          out.NativeSQL += '$';
          out.NativeSQL += std::to_string(index + 1);
          break;
        case TVLPlaceholderStyle::Question:
          out.NativeSQL += '?';
          break;
      }
      out.Occurrences.push_back(index);
      // Moving copied past the name keeps the next flush from copying ":name" itself.
      copied = i = j;
    } else {
      ++i;
    }
  }
  // The final flush appends the tail after the last placeholder; with no placeholders NativeSQL is
  // the whole input.
  flush(s.size());
  return out;
}

}  // namespace velmora
