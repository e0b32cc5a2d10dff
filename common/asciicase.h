// Comparisons that ignore the letter case of ASCII letters only (key names, placeholder names,
// URI schemes, ODBC attribute keys): bytes outside A-Z and a-z compare as they are, whatever
// the process locale.
#pragma once

#include <string_view>

namespace velmora {

constexpr char LowerAscii(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// AText starts with APrefix.
constexpr bool StartsWithNoCase(std::string_view AText, std::string_view APrefix) noexcept {
  if (AText.size() < APrefix.size()) return false;
  for (std::size_t i = 0; i < APrefix.size(); ++i)
    if (LowerAscii(AText[i]) != LowerAscii(APrefix[i])) return false;
  return true;
}

constexpr bool EqualsNoCase(std::string_view A, std::string_view B) noexcept {
  return A.size() == B.size() && StartsWithNoCase(A, B);
}

}  // namespace velmora
