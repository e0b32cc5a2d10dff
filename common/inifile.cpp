/*
 * Reads a settings file into a vector of raw lines and answers every read and write by scanning
 * those lines again, so comments, spacing and keys it does not know survive a rewrite. The
 * constructor splits the text and records which line break the file uses. ParseSection and
 * ParseKey read a line only when asked, after Content has taken off the kept CR and, on the first
 * line, the byte order mark. Writes change FLines alone, and nothing reaches disk until UpdateFile
 * joins the lines with FLineBreak. ParseIniInteger holds the number rules that ReadInteger and
 * ReadBool share.
 */
#include "common/inifile.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "common/asciicase.h"
#include "common/error.h"
#include "common/filewrite.h"

namespace velmora {
namespace {

// Longest value in bytes that WriteString accepts and ReadString returns; a longer stored value is
// cut when it is read.
constexpr std::size_t kMaxValueLength = 2047;
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Only spaces and tabs are trimmed; the CR that a CR LF line keeps is taken off by Content, not
// here.
std::string_view Trim(std::string_view s) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A stored line without its line ending (and, on the first line, without a UTF-8 byte order mark).
std::string_view Content(const std::string& ALine, bool AFirst) {
  // Takes off the CR that a CR LF line keeps in FLines, so the parsers never see it.
  std::string_view s = ALine;
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  if (AFirst && s.starts_with(kUtf8Bom)) s.remove_prefix(kUtf8Bom.size());
  return s;
}

// "[name]" (spaces allowed around and inside the brackets) -> true and the trimmed name.
bool ParseSection(std::string_view ALine, std::string_view& AName) {
  const std::string_view t = Trim(ALine);
  if (t.empty() || t.front() != '[') return false;
  // The name ends at the first ']' and the rest of the line is ignored, so "[A] ; note" reads as
  // section A and "[]" gives an empty name.
  const std::size_t close = t.find(']');
  if (close == std::string_view::npos) return false;
  AName = Trim(t.substr(1, close - 1));
  return true;
}

// "key = value" -> true with both parts trimmed. Lines starting with ';' or '#' are comments.
bool ParseKey(std::string_view ALine, std::string_view& AKey, std::string_view& AValue) {
  const std::string_view t = Trim(ALine);
  // A line opening with '[' that failed ParseSection, such as "[a=b", is neither a header nor a
  // key.
  if (t.empty() || t.front() == ';' || t.front() == '#' || t.front() == '[') return false;
  // The key ends at the first '=', so a value may itself hold '=': "a = b=c" gives key "a" and
  // value "b=c".
  const std::size_t eq = t.find('=');
  if (eq == std::string_view::npos) return false;
  AKey = Trim(t.substr(0, eq));
  AValue = Trim(t.substr(eq + 1));
  // A line such as " = x" has an empty key and is not taken as a key line.
  return !AKey.empty();
}

bool HasLineBreakOrNul(std::string_view s) {
  // The explicit length 3 keeps the NUL in the set; a literal given without its length would end
  // before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Refuses any name the reader would parse back differently: surrounding blanks would be trimmed,
// ']' would end a section name early, '=' would split a key, and a key opening with ';', '#' or
// '[' would read as a comment or a header.
void CheckNames(std::string_view ASection, std::string_view AKey) {
  if (ASection.empty() || ASection != Trim(ASection) || HasLineBreakOrNul(ASection) ||
      ASection.find(']') != std::string_view::npos)
    throw TVLError("Invalid settings section name '" + std::string(ASection) + "'");
  if (AKey.empty() || AKey != Trim(AKey) || HasLineBreakOrNul(AKey) ||
      AKey.find('=') != std::string_view::npos || AKey.front() == ';' || AKey.front() == '#' ||
      AKey.front() == '[')
    throw TVLError("Invalid settings key name '" + std::string(AKey) + "'");
}

// -1 marks a character that is not a hexadecimal digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseIniInteger(std::string_view AText, std::int32_t& AValue) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::int32_t>::max();
  std::string_view hex;
  bool isHex = false;
  // "0x" needs at least one digit after it, so "0x" alone takes the decimal path and fails on 'x'.
  if (AText.size() >= 3 && AText[0] == '0' && (AText[1] == 'x' || AText[1] == 'X')) {
    isHex = true;
    hex = AText.substr(2);
  } else if (!AText.empty() && AText[0] == '$') {
    isHex = true;
    hex = AText.substr(1);
  }
  if (isHex) {
    // "$" alone leaves no digits and is refused.
    if (hex.empty()) return false;
    std::uint64_t v = 0;
    for (char c : hex) {
      const int d = HexValue(c);
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
      // The bound is checked after each digit, so the 64-bit sum never overflows. Hex has no sign,
      // so "0x80000000" and above fail rather than wrap negative.
      if (v > kMax) return false;
    }
    AValue = static_cast<std::int32_t>(v);
    return true;
  }
  std::string_view digits = AText;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  // A minus sign allows one more: "-2147483648" reaches v = 2147483648, equal to the limit, and is
  // accepted, while "2147483648" fails.
  const std::uint64_t limit = negative ? kMax + 1 : kMax;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > limit) return false;
  }
  // The negation goes through 64 bits because v may be 2147483648, which no positive int32 can
  // hold.
  AValue = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(v))
                    : static_cast<std::int32_t>(v);
  return true;
}

TVLIniFile::TVLIniFile(std::filesystem::path AFileName) : FFileName(std::move(AFileName)) {
  std::string text;
  // A missing file leaves FLines empty, and later writes build the file from nothing.
  if (!ReadFileIfExists(FFileName, text)) return;
  // Lines end with LF, CR LF or a lone CR. A file with CR alone keeps that on writing; a lone CR
  // amid LF line ends becomes CR LF.
  if (text.find('\n') == std::string::npos && text.find('\r') != std::string::npos)
    FLineBreak = '\r';
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find(FLineBreak, pos);
    // The last line may lack a line break and then runs to the end of the text. A final line break
    // adds no empty line, because pos then equals the size: "a\nb\n" gives two lines.
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + pos, nl - pos);
    // A CR inside the line (not the one before its LF) ends a line too.
    for (std::size_t cr = line.find('\r');
         FLineBreak == '\n' && cr != std::string_view::npos && cr + 1 < line.size();
         cr = line.find('\r')) {
      // Each piece keeps its CR, so Content takes it off and UpdateFile writes it followed by LF:
      // "a\rb" inside an LF file becomes "a" CR LF "b". A CR that is the line's last character
      // stays as part of CR LF.
      FLines.emplace_back(line.substr(0, cr + 1));
      line.remove_prefix(cr + 1);
    }
    FLines.emplace_back(line);
    pos = nl + 1;
  }
}

namespace {

// Index of the line holding AKey in the first section named ASection that holds it, or -1.
std::ptrdiff_t FindKey(const std::vector<std::string>& ALines, std::string_view ASection,
                       std::string_view AKey, std::string_view* AValue = nullptr) {
  // Every section with this name is searched, so a key in a later repeat of the section is found
  // when the first repeat lacks it; the first match in file order wins.
  bool inSection = false;
  for (std::size_t i = 0; i < ALines.size(); ++i) {
    const std::string_view line = Content(ALines[i], i == 0);
    std::string_view name, value;
    if (ParseSection(line, name)) {
      // Any header, matching or not, resets inSection, so a key under another section is never
      // taken.
      inSection = EqualsNoCase(name, ASection);
    } else if (inSection && ParseKey(line, name, value) && EqualsNoCase(name, AKey)) {
      if (AValue) *AValue = value;
      return static_cast<std::ptrdiff_t>(i);
    }
  }
  return -1;
}

}  // namespace

// Only headers are checked, so an empty "[A]" still exists.
bool TVLIniFile::SectionExists(std::string_view ASection) const {
  for (std::size_t i = 0; i < FLines.size(); ++i) {
    std::string_view name;
    if (ParseSection(Content(FLines[i], i == 0), name) && EqualsNoCase(name, ASection)) return true;
  }
  return false;
}

bool TVLIniFile::ValueExists(std::string_view ASection, std::string_view AKey) const {
  return FindKey(FLines, ASection, AKey) >= 0;
}

std::string TVLIniFile::ReadString(std::string_view ASection, std::string_view AKey,
                                   std::string_view ADefault) const {
  std::string_view value;
  if (FindKey(FLines, ASection, AKey, &value) < 0) return std::string(ADefault);
  if (value.size() > kMaxValueLength) {
    // Cut at a character boundary so that UTF-8 text stays valid.
    std::size_t cut = kMaxValueLength;
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
    value = value.substr(0, cut);
  }
  return std::string(value);
}

std::int32_t TVLIniFile::ReadInteger(std::string_view ASection, std::string_view AKey,
                                     std::int32_t ADefault) const {
  std::string_view value;
  if (FindKey(FLines, ASection, AKey, &value) < 0) return ADefault;
  std::int32_t v;
  // A value that is not a number gives ADefault, just as an absent key does.
  return ParseIniInteger(value, v) ? v : ADefault;
}

bool TVLIniFile::ReadBool(std::string_view ASection, std::string_view AKey, bool ADefault) const {
  // ADefault travels as 1 or 0, so any non-zero stored number, such as "2" or "-1", reads true,
  // and text that is not a number yields ADefault.
  return ReadInteger(ASection, AKey, ADefault ? 1 : 0) != 0;
}

std::vector<std::string> TVLIniFile::ReadSection(std::string_view ASection) const {
  std::vector<std::string> keys;
  bool inSection = false;
  for (std::size_t i = 0; i < FLines.size(); ++i) {
    const std::string_view line = Content(FLines[i], i == 0);
    std::string_view name, value;
    if (ParseSection(line, name)) {
      inSection = EqualsNoCase(name, ASection);
    } else if (inSection && ParseKey(line, name, value)) {
      bool seen = false;
      // Duplicates are dropped case-insensitively and the first spelling is kept; repeated
      // sections of the name add their keys.
      for (const auto& k : keys) seen = seen || EqualsNoCase(k, name);
      if (!seen) keys.emplace_back(name);
    }
  }
  return keys;
}

void TVLIniFile::WriteString(std::string_view ASection, std::string_view AKey,
                             std::string_view AValue) {
  // Names and value are checked before anything changes, so a refused write leaves FLines as it
  // was.
  CheckNames(ASection, AKey);
  if (HasLineBreakOrNul(AValue))
    throw TVLError("The value of settings key '" + std::string(AKey) +
                   "' must not contain line breaks");
  if (AValue.size() > kMaxValueLength)
    throw TVLError("The value of settings key '" + std::string(AKey) + "' is longer than " +
                   std::to_string(kMaxValueLength) + " characters");
  // New lines follow the file's line ending: CR LF when its first line has one.
  const std::string eol = (!FLines.empty() && FLines.front().ends_with('\r')) ? "\r" : "";

  // Only the first occurrence is rewritten; a later duplicate stays, but reads keep returning the
  // first.
  const std::ptrdiff_t at = FindKey(FLines, ASection, AKey);
  if (at >= 0) {
    // Keep the line's own spelling of the key and its indentation.
    std::string& line = FLines[static_cast<std::size_t>(at)];
    const std::size_t eq = line.find('=');
    // Everything before '=' is kept with its trailing blanks dropped, so "  Port = 80" becomes "
    // Port=81"; the line's old CR gives way to eol.
    std::string head = line.substr(0, eq);
    while (!head.empty() && (head.back() == ' ' || head.back() == '\t')) head.pop_back();
    line = head + "=" + std::string(AValue) + eol;
    return;
  }
  const std::string newLine = std::string(AKey) + "=" + std::string(AValue) + eol;
  // Append after the last non-blank line of the first section of that name.
  std::ptrdiff_t header = -1;
  for (std::size_t i = 0; i < FLines.size(); ++i) {
    std::string_view name;
    if (ParseSection(Content(FLines[i], i == 0), name) && EqualsNoCase(name, ASection)) {
      header = static_cast<std::ptrdiff_t>(i);
      break;
    }
  }
  // A missing section is appended at the end of the file with its header, and no blank line is put
  // before it.
  if (header < 0) {
    FLines.push_back("[" + std::string(ASection) + "]" + eol);
    FLines.push_back(newLine);
    return;
  }
  std::size_t insertAt = static_cast<std::size_t>(header) + 1;
  // Stops at the next header, and comment lines count as non-blank. With "[A]", "x=1", "", "[B]",
  // insertAt is 2, so the new key goes between "x=1" and the blank line.
  for (std::size_t i = insertAt; i < FLines.size(); ++i) {
    // Passes false because i is at least header + 1, never the first line.
    const std::string_view line = Content(FLines[i], false);
    std::string_view name;
    if (ParseSection(line, name)) break;
    if (!Trim(line).empty()) insertAt = i + 1;
  }
  FLines.insert(FLines.begin() + static_cast<std::ptrdiff_t>(insertAt), newLine);
}

void TVLIniFile::WriteInteger(std::string_view ASection, std::string_view AKey,
                              std::int32_t AValue) {
  // std::to_string writes plain signed decimal, which ParseIniInteger reads back unchanged.
  WriteString(ASection, AKey, std::to_string(AValue));
}

void TVLIniFile::WriteBool(std::string_view ASection, std::string_view AKey, bool AValue) {
  WriteString(ASection, AKey, AValue ? "1" : "0");
}

void TVLIniFile::DeleteKey(std::string_view ASection, std::string_view AKey) {
  // Every occurrence goes: a duplicate left behind would be read in place of the deleted one.
  bool inSection = false;
  std::vector<std::string> kept;
  kept.reserve(FLines.size());
  for (std::size_t i = 0; i < FLines.size(); ++i) {
    const std::string_view line = Content(FLines[i], i == 0);
    std::string_view name, value;
    if (ParseSection(line, name)) {
      inSection = EqualsNoCase(name, ASection);
    } else if (inSection && ParseKey(line, name, value) && EqualsNoCase(name, AKey)) {
      continue;
    }
    kept.push_back(std::move(FLines[i]));
  }
  FLines = std::move(kept);
}

void TVLIniFile::UpdateFile() {
  std::string text;
  for (const auto& line : FLines) {
    text += line;
    // Every line, the last one too, gets FLineBreak, so the written file ends with a line break;
    // CR LF lines supply their own CR.
    text += FLineBreak;
  }
  // WriteFileAtomic is given 0640 as the file mode.
  WriteFileAtomic(FFileName, text, 0640);
}

}  // namespace velmora
