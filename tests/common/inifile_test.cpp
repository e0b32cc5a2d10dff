/*
 * Tests the INI reader and writer, TVLIniFile, against files written into a temporary folder.
 * Reads cover integers, booleans, names, text layout and line ends. Writes are made in memory
 * first: reads see them at once, and UpdateFile puts them on disk. The writer tests check that
 * lines the program does not touch come back byte for byte, that a new file uses LF, that the file
 * mode and a symbolic link are kept, and that no temporary file is left behind.
 */
#include "common/inifile.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/error.h"
#include "tests/support/files.h"

namespace velmora {
namespace {

using test::ReadAll;
using test::TTempDir;
using test::WriteAll;

// Each call overwrites the same t.ini in the folder and opens a new reader on it, so a loop can
// reuse one folder for every case. Construction reads the file at once, as UnreadableFileRaises
// shows by expecting the constructor itself to throw.
TVLIniFile IniWith(const TTempDir& ADir, const std::string& AContent) {
  WriteAll(ADir / "t.ini", AContent);
  return TVLIniFile(ADir / "t.ini");
}

TEST(IniFile, IntegerValueRules) {
  constexpr std::int32_t kDef = 77;
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  struct TCase {
    const char* FStored;
    std::int32_t FExpected;
  };
  // Expected values are decimal, and kDef marks a value that was refused. For example, 0x2AF9 is
  // 2*4096 + 10*256 + 15*16 + 9 = 11001. A hex prefix (0x, 0X or $) takes no sign and needs at
  // least one digit. Anything outside the int32 range gives the default rather than wrapping:
  // 0x80000000 is kMax + 1. So does any trailing text, inner space, decimal point or exponent.
  const TCase cases[] = {
      {"123", 123},
      {"+5", 5},
      {"-5", -5},
      {"007", 7},
      {"0", 0},
      {"0x2AF9", 11001},
      {"0X1f", 31},
      {"0x1", 1},
      {"$ff", 255},
      {"$FF", 255},
      {"0x7FFFFFFF", kMax},
      {"2147483647", kMax},
      {"-2147483648", kMin},
      {"  42  ", 42},
      {"0x", kDef},
      {"0X", kDef},
      {"$", kDef},
      {"0xG1", kDef},
      {"$-1", kDef},
      {"-0x10", kDef},
      {"0x80000000", kDef},
      {"$123456789", kDef},
      {"2147483648", kDef},
      {"-2147483649", kDef},
      {"99999999999999999999999", kDef},
      {"12a", kDef},
      {"yes", kDef},
      {"", kDef},
      {"1 2", kDef},
      {"--1", kDef},
      {"+", kDef},
      {"1.5", kDef},
      {"1e3", kDef},
  };
  TTempDir dir;
  for (const auto& c : cases) {
    // The spaces around "  42  " are stripped by ReadInteger before parsing, which is why that
    // case reads 42.
    const auto ini = IniWith(dir, std::string("[Setup]\nV=") + c.FStored + "\n");
    EXPECT_EQ(ini.ReadInteger("Setup", "V", kDef), c.FExpected) << "stored: '" << c.FStored << "'";
  }
  std::int32_t v = 1;
  EXPECT_FALSE(ParseIniInteger(" 5", v));  // the parser itself does not trim
  // With the $ prefix the digits are hexadecimal, so $10 is 16.
  EXPECT_TRUE(ParseIniInteger("$10", v));
  EXPECT_EQ(v, 16);
}

TEST(IniFile, BooleansAreIntegers) {
  TTempDir dir;
  // ReadBool goes through the integer rules: any nonzero number is true, including -1, and zero in
  // any spelling, such as 0x0, is false. Text such as yes, or a missing key, yields the caller's
  // default.
  const auto ini = IniWith(dir,
                           "[Setup]\nLoginCheck=2\nTestMode=0\nMultiAccess=yes\nNeg=-1\n"
                           "Hex=0x0\n");
  EXPECT_TRUE(ini.ReadBool("Setup", "LoginCheck", false));
  EXPECT_FALSE(ini.ReadBool("Setup", "TestMode", true));
  EXPECT_TRUE(ini.ReadBool("Setup", "MultiAccess", true));  // not a number: the default
  EXPECT_FALSE(ini.ReadBool("Setup", "MultiAccess", false));
  EXPECT_TRUE(ini.ReadBool("Setup", "Neg", false));
  EXPECT_FALSE(ini.ReadBool("Setup", "Hex", true));
  EXPECT_TRUE(ini.ReadBool("Setup", "Absent", true));
  EXPECT_FALSE(ini.ReadBool("Setup", "Absent", false));
}

TEST(IniFile, TextLayoutAndNames) {
  TTempDir dir;
  // The value is 2049 bytes long, over the 2047-byte read limit. Cutting it at 2047 would split
  // the 3-byte character, so the whole character is dropped and 2046 bytes remain.
  const std::string longUtf8 = std::string(2046, 'a') + "\xED\x95\x9C";  // 2046 + one 3-byte char
  const auto ini = IniWith(dir,
                           "; a comment\n"
                           "Port=1\n"  // before any section: belongs to none
                           "  [ setup ]  \n"
                           "  PublicFolder   =   /srv/a b/   \n"
                           ";Port=9\n"
                           "# Port=8\n"
                           "EMPTY=\n"
                           "NoEquals\n"
                           "Long=" +
                               std::string(3000, 'x') +
                               "\n"
                               "Utf=" +
                               longUtf8 +
                               "\n"
                               "PORT=0x2AF9\n"
                               "Port=5\n"  // a duplicate: the first one counts
                               "[Other]\n"
                               "Default=elsewhere\n"
                               "[SETUP]\n"
                               "Late=yes\n");
  // Section and key lookups ignore case. Spaces inside and around the brackets and around keys and
  // values are trimmed, while spaces inside a value are kept.
  EXPECT_TRUE(ini.SectionExists("Setup"));
  EXPECT_FALSE(ini.SectionExists("Missing"));
  EXPECT_EQ(ini.ReadString("Setup", "publicfolder", "d"), "/srv/a b/");
  EXPECT_EQ(ini.ReadInteger("sEtUp", "port", 15432), 11001);
  EXPECT_TRUE(ini.ValueExists("Setup", "Empty"));
  EXPECT_EQ(ini.ReadString("Setup", "Empty", "default"), "");  // present but empty: not the default
  // Values longer than 2047 bytes are cut to 2047 when read.
  EXPECT_EQ(ini.ReadString("Setup", "Long", ""), std::string(2047, 'x'));
  EXPECT_EQ(ini.ReadString("Setup", "Utf", ""), std::string(2046, 'a'));  // no half character
  EXPECT_EQ(ini.ReadString("Setup", "Default", "none"), "none");          // other section only
  EXPECT_EQ(ini.ReadString("Setup", "Late", ""), "yes");                  // repeated section
  EXPECT_FALSE(ini.ValueExists("Setup", "NoEquals"));
  EXPECT_FALSE(ini.ValueExists("Setup", ";Port"));
  // ReadSection lists each key once, spelled as it first appears. Keys from a repeated section
  // header are added after the others. Comment lines, lines without '=' and keys that belong to
  // another section are left out.
  EXPECT_EQ(ini.ReadSection("Setup"),
            (std::vector<std::string>{"PublicFolder", "EMPTY", "Long", "Utf", "PORT", "Late"}));
  EXPECT_EQ(ini.ReadSection("Missing"), std::vector<std::string>{});
}

TEST(IniFile, CrLfAndByteOrderMark) {
  TTempDir dir;
  // A leading UTF-8 byte order mark does not hide the first section, and CR LF line ends leave no
  // CR in the values.
  const auto ini = IniWith(dir, "\xEF\xBB\xBF[Setup]\r\nDefault=Main\r\nPort=0x10\r\n");
  EXPECT_EQ(ini.ReadString("Setup", "Default", ""), "Main");
  EXPECT_EQ(ini.ReadInteger("Setup", "Port", 0), 16);
}

TEST(IniFile, MissingFileSectionOrKeyGiveDefaults) {
  TTempDir dir;
  // An absent file is not an error: it reads as empty, so every lookup returns its default.
  const TVLIniFile none(dir / "absent.ini");
  EXPECT_FALSE(none.SectionExists("Setup"));
  EXPECT_EQ(none.ReadInteger("Setup", "Port", 15432), 15432);
  EXPECT_EQ(none.ReadString("Setup", "Default", "x"), "x");
  EXPECT_TRUE(none.ReadBool("Setup", "LoginCheck", true));

  const auto other = IniWith(dir, "[Other]\nPort=1\n");
  EXPECT_EQ(other.ReadInteger("Setup", "Port", 15432), 15432);
  const auto noKey = IniWith(dir, "[Setup]\nMaxConn=3\n");
  EXPECT_EQ(noKey.ReadInteger("Setup", "Port", 15432), 15432);
}

TEST(IniFile, UnreadableFileRaises) {
  TTempDir dir;
  std::filesystem::create_directory(dir / "folder.ini");
  // A folder where the file should be cannot be read as text, so the constructor throws TVLError.
  EXPECT_THROW(TVLIniFile(dir / "folder.ini"), TVLError);
}

TEST(IniFile, WriterKeepsEverythingElse) {
  TTempDir dir;
  const std::string before =
      "; Velmora settings\r\n"
      "[Setup]\r\n"
      "  port = 1\r\n"
      "TestMode_CMD=1\r\n"
      "TestMode=1\r\n"
      "Manager=3D76E4\r\n"
      "TestMode=0\r\n"
      "\r\n"
      "[Other]\r\n"
      "Port=2\r\n";
  WriteAll(dir / "t.ini", before);
  TVLIniFile ini(dir / "t.ini");
  // The write matches the key regardless of case and keeps the line's indentation and spelling. As
  // the expected text shows, the spaces around '=' are dropped.
  ini.WriteInteger("SETUP", "Port", 15432);     // in place, the line's own spelling kept
  ini.WriteString("Setup", "Default", "Main");  // appended after the last key of the section
  ini.DeleteKey("setup", "testmode");           // every occurrence
  ini.WriteBool("New", "Flag", true);           // a new section at the end
  ini.DeleteKey("Setup", "Absent");             // nothing to delete: no change
  EXPECT_EQ(ini.ReadInteger("Setup", "Port", 0), 15432);  // reads see the edits before saving
  ini.UpdateFile();
  // The new key goes after the section's last key, so it lands before the blank line that comes
  // ahead of [Other]. The new section uses the file's CR LF line ends, and untouched lines keep
  // their bytes.
  EXPECT_EQ(ReadAll(dir / "t.ini"),
            "; Velmora settings\r\n"
            "[Setup]\r\n"
            "  port=15432\r\n"
            "TestMode_CMD=1\r\n"
            "Manager=3D76E4\r\n"
            "Default=Main\r\n"
            "\r\n"
            "[Other]\r\n"
            "Port=2\r\n"
            "[New]\r\n"
            "Flag=1\r\n");
  const TVLIniFile again(dir / "t.ini");
  EXPECT_EQ(again.ReadInteger("Setup", "Port", 0), 15432);
  EXPECT_FALSE(again.ValueExists("Setup", "TestMode"));
  EXPECT_EQ(again.ReadInteger("Other", "Port", 0), 2);
  EXPECT_TRUE(again.ReadBool("Setup", "TestMode_CMD", false));
}

TEST(IniFile, WriterOnNewFileUsesLf) {
  TTempDir dir;
  TVLIniFile ini(dir / "new.ini");
  ini.WriteString("Setup", "Default", "");
  ini.WriteInteger("Setup", "Port", -3);
  ini.UpdateFile();
  // A file that did not exist is written with LF line ends and mode 0640.
  EXPECT_EQ(ReadAll(dir / "new.ini"), "[Setup]\nDefault=\nPort=-3\n");
  EXPECT_EQ(test::ModeOf(dir / "new.ini"), 0640u);
}

TEST(IniFile, WriterRefusesValuesThatWouldNotReadBack) {
  TTempDir dir;
  WriteAll(dir / "t.ini", "[Setup]\nPort=1\n");
  TVLIniFile ini(dir / "t.ini");
  // Each of these would read back differently or break the file: a line break would start a new
  // key, 2048 bytes exceeds the read limit, '=' would split the key, ']' would end the section
  // name, and an empty key could not be found again.
  EXPECT_THROW(ini.WriteString("Setup", "Port", "1\nManager=00"), TVLError);
  EXPECT_THROW(ini.WriteString("Setup", "Port", std::string(2048, '1')), TVLError);
  EXPECT_THROW(ini.WriteString("Setup", "Po=rt", "1"), TVLError);
  EXPECT_THROW(ini.WriteString("Set]up", "Port", "1"), TVLError);
  EXPECT_THROW(ini.WriteString("Setup", "", "1"), TVLError);
  // 2047 bytes is the largest value the reader returns whole, so the writer accepts exactly that
  // length.
  EXPECT_NO_THROW(ini.WriteString("Setup", "Port", std::string(2047, '1')));
  ini.UpdateFile();
  EXPECT_EQ(TVLIniFile(dir / "t.ini").ReadString("Setup", "Port", ""), std::string(2047, '1'));
}

TEST(IniFile, UpdateFileKeepsModeAndLeavesNoTemporaryFile) {
  TTempDir dir;
  WriteAll(dir / "t.ini", "[Setup]\nPort=1\n");
  std::filesystem::permissions(
      dir / "t.ini", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  TVLIniFile ini(dir / "t.ini");
  ini.WriteInteger("Setup", "Port", 2);
  ini.UpdateFile();
  // The replaced file keeps the 0600 mode of the original, and only one entry remains in the
  // folder, so no temporary file is left behind.
  EXPECT_EQ(test::ModeOf(dir / "t.ini"), 0600u);
  EXPECT_EQ(test::EntryCount(dir.Path()), 1u);

  // A target that cannot be replaced: error, nothing changed, no temporary file left.
  TVLIniFile moved(dir / "missing-folder" / "t.ini");
  moved.WriteInteger("Setup", "Port", 3);
  // The target's folder does not exist, so the replacement fails with TVLError and the folder
  // still holds only t.ini.
  EXPECT_THROW(moved.UpdateFile(), TVLError);
  EXPECT_EQ(test::EntryCount(dir.Path()), 1u);
}

TEST(IniFile, UpdateFileThroughASymbolicLink) {
  TTempDir dir;
  std::filesystem::create_directory(dir / "etc");
  WriteAll(dir / "etc" / "real.ini", "[Setup]\nPort=1\n");
  std::filesystem::create_symlink("etc/real.ini", dir / "t.ini");
  TVLIniFile ini(dir / "t.ini");
  ini.WriteInteger("Setup", "Port", 2);
  ini.UpdateFile();
  // The link stays a link and the file it points to gets the new content. The etc folder still
  // holds one entry, so nothing is left behind there either.
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "t.ini"));
  EXPECT_EQ(ReadAll(dir / "etc" / "real.ini"), "[Setup]\nPort=2\n");
  EXPECT_EQ(test::EntryCount(dir / "etc"), 1u);
}

// Every line end is a line end: LF, CR LF and CR alone, also mixed in one file. A file with CR
// alone keeps it when a key is written.
TEST(IniFile, LineEnds) {
  struct Case {
    std::string text;
    std::string written;  // after Port is set to 2
  };
  const Case cases[] = {
      {"[Setup]\nPort=1\nKillTime=5\n", "[Setup]\nPort=2\nKillTime=5\n"},
      {"[Setup]\r\nPort=1\r\nKillTime=5\r\n", "[Setup]\r\nPort=2\r\nKillTime=5\r\n"},
      {"[Setup]\rPort=1\rKillTime=5\r", "[Setup]\rPort=2\rKillTime=5\r"},
      {"[Setup]\rPort=1\rKillTime=5", "[Setup]\rPort=2\rKillTime=5\r"},
      {"[Setup]\r\nPort=1\rKillTime=5\n", "[Setup]\r\nPort=2\r\nKillTime=5\n"},
  };
  // In every case the reads see exactly two keys. After the write, a file that ends without a line
  // end gains one in the file's style, a CR in case four. In the mixed file the rewritten Port
  // line uses CR LF, the style of the file's first line end, while the KillTime line keeps its LF.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TTempDir dir;
    WriteAll(dir / "t.ini", c.text);
    TVLIniFile ini(dir / "t.ini");
    EXPECT_EQ(ini.ReadInteger("Setup", "Port", 0), 1);
    EXPECT_EQ(ini.ReadInteger("Setup", "KillTime", 0), 5);
    EXPECT_EQ(ini.ReadSection("Setup"), (std::vector<std::string>{"Port", "KillTime"}));
    ini.WriteInteger("Setup", "Port", 2);
    ini.UpdateFile();
    EXPECT_EQ(ReadAll(dir / "t.ini"), c.written);
  }
}

}  // namespace
}  // namespace velmora
