// Settings file reader and writer (INI layout: [Section] lines, key=value lines).
//
// Lines end with LF, CR LF or CR alone.
//
// Value rules: text is what follows '=' (spaces around '=' trimmed, at most 2047 characters);
// integers are decimal with optional sign, or hexadecimal when written 0x../0X.. (3+ characters)
// or $..; Booleans are integers (non-zero = true). Anything else, or an absent file, section or
// key, gives the caller's default. Section and key names compare case-insensitively.
//
// The writer edits the lines in memory: a key is changed in place, a new key is appended at the
// end of its section (a missing section is appended to the file), a deleted key's line goes, and
// every other line (comments, other keys and sections) stays as it was. UpdateFile writes the
// result to a temporary file in the same folder and renames it over the old one.
//
// Not thread-safe; one object per use. The file is read in the constructor and not kept open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class TVLIniFile {
 public:
  // Reads AFileName when it exists; a missing file reads as empty. An unreadable file raises
  // TVLError.
  explicit TVLIniFile(std::filesystem::path AFileName);

  const std::filesystem::path& FileName() const { return FFileName; }

  bool SectionExists(std::string_view ASection) const;
  bool ValueExists(std::string_view ASection, std::string_view AKey) const;
  std::string ReadString(std::string_view ASection, std::string_view AKey,
                         std::string_view ADefault) const;
  std::int32_t ReadInteger(std::string_view ASection, std::string_view AKey,
                           std::int32_t ADefault) const;
  bool ReadBool(std::string_view ASection, std::string_view AKey, bool ADefault) const;
  // Keys of a section in file order.
  std::vector<std::string> ReadSection(std::string_view ASection) const;

  void WriteString(std::string_view ASection, std::string_view AKey, std::string_view AValue);
  void WriteInteger(std::string_view ASection, std::string_view AKey, std::int32_t AValue);
  void WriteBool(std::string_view ASection, std::string_view AKey, bool AValue);  // "1" / "0"
  void DeleteKey(std::string_view ASection, std::string_view AKey);

  // Writes the lines back (temporary file + rename). Raises TVLError on failure; the old file
  // is then untouched.
  void UpdateFile();

 private:
  std::filesystem::path FFileName;
  // Lines without their line break; a line of a CR LF file keeps its CR.
  std::vector<std::string> FLines;
  char FLineBreak = '\n';  // '\r' for a file whose lines end with CR alone
};

// Parses an integer by the settings rules; false when the text is not a valid number.
bool ParseIniInteger(std::string_view AText, std::int32_t& AValue);

}  // namespace velmora
