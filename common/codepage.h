// Conversion between UTF-8 text and the system's 8-bit code page (CP949 unless the settings
// key Setup/CodePage names another iconv code page). Characters the code page lacks become '?'.
//
// Thread safety: SetCodePage is called once at program start, before other threads exist; the
// converters are safe to call from any thread afterwards (each thread keeps its own iconv state).
#pragma once

#include <string>
#include <string_view>

namespace velmora {

inline constexpr const char* kDefaultCodePage = "CP949";

void SetCodePage(std::string_view AName);  // raises TVLError when iconv does not know the name
std::string CodePage();

std::string Utf8ToAnsi(std::string_view AText);   // UTF-8 -> 8-bit code page
std::string AnsiToUtf8(std::string_view ABytes);  // 8-bit code page -> UTF-8

// Decodes the UTF-8 sequence at AText[AIndex] (AIndex < size) into ACodePoint and returns its
// length in bytes, or 0 when the bytes there are not valid UTF-8 (overlong forms, surrogates,
// values above U+10FFFF and cut-off sequences included).
std::size_t DecodeUtf8(std::string_view AText, std::size_t AIndex, char32_t& ACodePoint) noexcept;

// Replaces invalid UTF-8 sequences by U+FFFD; valid input comes back unchanged.
std::string SanitizeUtf8(std::string_view ABytes);

}  // namespace velmora
