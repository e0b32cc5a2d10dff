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

// UTF-8 text as UTF-16 code units (surrogate pairs above U+FFFF). Each byte that does not start
// a valid sequence (DecodeUtf8: overlong forms, surrogates, cut-off sequences) becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view AText);

// One iconv conversion from the character set AFrom to ATo, owned by one thread at a time. What
// cannot be converted is replaced, and the conversion goes on after it: with UTF-8 input one
// character (a byte that starts no valid character: that byte alone), otherwise one byte.
class TVLCharConverter {
 public:
  TVLCharConverter(const std::string& ATo, const std::string& AFrom);
  ~TVLCharConverter();
  TVLCharConverter(const TVLCharConverter&) = delete;
  TVLCharConverter& operator=(const TVLCharConverter&) = delete;

  // False when iconv does not know one of the names; Convert must not be called then.
  bool Valid() const noexcept;
  // AIn converted, each unconvertible part replaced by AReplacement.
  std::string Convert(std::string_view AIn, std::string_view AReplacement) const;

 private:
  void* FCd;  // iconv_t
  bool FUtf8In;
};

}  // namespace velmora
