#include "common/connlist.h"

#include <gtest/gtest.h>

#include <zlib.h>
#include <cerrno>
#include <random>

#include "common/error.h"
#include "tests/support/files.h"

namespace velmora {
namespace {

using test::TTempDir;

TVLConnRows SampleRows() {
  TVLDBParam demo;
  demo.ConnectionID = "DEMO";
  demo.ProviderName = "SQLite";
  demo.Database = "/srv/velmora/demo.db";
  demo.UseUnicode = true;

  TVLDBParam korean;
  korean.ConnectionID = "\xED\x95\x9C\xEA\xB8\x80";  // 한글
  korean.ProviderName = "PostgreSQL";
  korean.Server = "db.example";
  korean.Port = -5432;
  korean.Database = std::string(300, 'd');  // longer than any width: the file does not care
  korean.UserName = "sa";
  korean.Password = "p\x03w;\"'";
  korean.LoginSQL = "select * from users where grp=:grp_id and id=:usr_id and pw=:passwd";
  korean.VerSQL = "select ver from versions where type=:type";
  korean.PoolSize = 16;

  TVLDBParam empty;  // every text empty, Port 0, UseUnicode false
  return {demo, korean, empty, demo};
}

TBytes Plain(TBytes ABytes) {
  ScrambleBytes(ABytes, false, 0);
  return ABytes;
}

// Recomputes the checksum of a plain packet and scrambles it, so that a test can build a packet
// that is damaged in one particular way only.
TBytes Seal(TBytes APlain) {
  APlain.resize(APlain.size() - 4);
  const auto crc = static_cast<std::uint32_t>(crc32_z(0, APlain.data(), APlain.size()));
  for (int i = 0; i < 4; ++i) APlain.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  ScrambleBytes(APlain, true, 0);
  return APlain;
}

std::size_t Find(const TBytes& AHay, std::string_view ANeedle) {
  const auto it = std::search(AHay.begin(), AHay.end(), ANeedle.begin(), ANeedle.end());
  EXPECT_NE(it, AHay.end()) << ANeedle;
  return static_cast<std::size_t>(it - AHay.begin());
}

std::string DecodeError(const TBytes& ABytes) {
  try {
    DecodeConnList(ABytes);
  } catch (const TVLError& e) {
    return e.what();
  }
  return "(decoded without error)";
}

TEST(ConnList, RoundTripThroughFile) {
  TTempDir dir;
  const TVLConnRows rows = SampleRows();
  SaveConnList(dir / "Velmora3.dat", rows);
  EXPECT_EQ(LoadConnList(dir / "Velmora3.dat"), rows);
  EXPECT_EQ(test::ModeOf(dir / "Velmora3.dat"), 0600u);  // it holds database passwords

  SaveConnList(dir / "Velmora3.dat", {});
  EXPECT_EQ(LoadConnList(dir / "Velmora3.dat"), TVLConnRows{});
  EXPECT_EQ(test::EntryCount(dir.Path()), 1u);
}

TEST(ConnList, StoredLayout) {
  TVLDBParam row;
  row.ConnectionID = "A";
  row.ProviderName = "ADO";
  row.Port = 258;
  row.UseUnicode = true;
  const TBytes file = EncodeConnList({row});
  const TBytes plain = Plain(file);
  // Scrambled from the first byte: the signature is not readable in the file.
  EXPECT_NE(std::string(file.begin(), file.begin() + 4), "VMCL");
  const TBytes head(plain.begin(), plain.begin() + 20);
  EXPECT_EQ(std::string(head.begin(), head.end()), std::string("VMCL\x02\x00\x0B\x00\x06"
                                                               "ConnID\x01\x20\x00\x01\x0C",
                                                               20));
  // The first row: marker + length + text for ConnID and ProviderName, then Server, Port...
  const std::size_t rowAt = Find(plain, "PoolSize") + 8 + 4 + 4;  // descriptor rest + row count
  EXPECT_EQ(std::string(plain.begin() + static_cast<std::ptrdiff_t>(rowAt - 4),
                        plain.begin() + static_cast<std::ptrdiff_t>(rowAt + 24)),
            std::string("\x01\x00\x00\x00"  // one row
                        "\x01\x01\x00\x00\x00"
                        "A"  // ConnID
                        "\x01\x03\x00\x00\x00"
                        "ADO"                    // ProviderName
                        "\x01\x00\x00\x00\x00"   // Server, empty
                        "\x01\x02\x01\x00\x00",  // Port 258
                        28));
  EXPECT_EQ(DecodeConnList(file), TVLConnRows{row});
}

TEST(ConnList, NullValuesReadAsDefaults) {
  TVLDBParam row;
  row.ConnectionID = "N";
  TBytes plain = Plain(EncodeConnList({row}));
  // Rebuild the row with every field after ConnID null.
  const std::size_t at = Find(plain, std::string_view("\x01\x01\x00\x00\x00N", 6)) + 6;
  TBytes rebuilt(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(at));
  rebuilt.insert(rebuilt.end(), 10, 0);
  rebuilt.insert(rebuilt.end(), 4, 0);  // checksum placeholder
  EXPECT_EQ(DecodeConnList(Seal(rebuilt)), TVLConnRows{row});
}

// A list written before PoolSize existed (format version 1: ten fields) loads with PoolSize 0,
// and is written back in the current version.
TEST(ConnList, VersionOneListLoadsWithoutPools) {
  TVLDBParam row;
  row.ConnectionID = "OLD";
  row.ProviderName = "PostgreSQL";
  row.Port = 5432;
  row.VerSQL = "select 1";
  row.PoolSize = 7;
  TBytes plain = Plain(EncodeConnList({row}));
  // Drop the PoolSize descriptor and the row's PoolSize value (marker + 4 bytes before the
  // checksum); version 1, ten fields.
  const std::size_t desc = Find(plain, "PoolSize") - 1;
  plain.erase(plain.begin() + static_cast<std::ptrdiff_t>(desc),
              plain.begin() + static_cast<std::ptrdiff_t>(desc + 1 + 8 + 4));
  plain.erase(plain.end() - 4 - 5, plain.end() - 4);
  plain[4] = 1;
  plain[6] = 10;
  const TVLConnRows rows = DecodeConnList(Seal(plain));
  ASSERT_EQ(rows.size(), 1u);
  TVLDBParam want = row;
  want.PoolSize = 0;
  EXPECT_EQ(rows[0], want);
  EXPECT_EQ(Plain(EncodeConnList(rows))[4], 2);
}

TEST(ConnList, EveryLoadFailureNamesItsReason) {
  const TBytes good = EncodeConnList(SampleRows());
  const TBytes plain = Plain(good);
  auto patched = [&](std::size_t AAt, std::string_view ABytes) {
    TBytes p = plain;
    // Checked writes: a patch past the end is a fault of the table, not of the reader.
    for (std::size_t i = 0; i < ABytes.size(); ++i)
      p.at(AAt + i) = static_cast<std::uint8_t>(ABytes[i]);
    return Seal(p);
  };
  const std::size_t server = Find(plain, "Server");
  const std::size_t demo = Find(plain, "DEMO");
  const std::size_t unicodeValue = Find(plain, "/srv/velmora/demo.db") + 20 + 5 + 5 + 1;
  TBytes trailing = good;
  trailing.push_back(0);
  TBytes flipped = good;
  flipped[demo + 1] ^= 0x20;
  TBytes nineFields = plain;
  nineFields[6] = 9;

  struct TCase {
    const char* FName;
    TBytes FBytes;
    const char* FReason;
  };
  const TCase cases[] = {
      {"zero bytes", {}, "empty (0 bytes)"},
      {"not scrambled", plain, "not scrambled"},
      {"foreign file", Seal(TBytes(40, 'Z')), "not a connection list"},
      {"short foreign file", {0x12, 0x34}, "not a connection list"},
      {"newer version", patched(4, std::string_view("\x03\x00", 2)), "format version 3"},
      {"version 0", patched(4, std::string_view("\x00\x00", 2)), "format version 0"},
      {"field count", Seal(nineFields), "declares 9 fields"},
      {"field renamed", patched(server, "Servex"), "field 3 is 'Servex'"},
      {"field type", patched(server + 6, "\x02"), "32-bit integer"},
      {"field width", patched(server + 7, "\x21"), "width 33"},
      {"field required", patched(server + 9, "\x01"), "required"},
      {"value marker", patched(demo - 5, "\x07"), "row 1 field ConnID has an invalid"},
      {"not UTF-8", patched(demo, "\xFF"), "row 1 field ConnID is not valid UTF-8"},
      {"bad Boolean", patched(unicodeValue, "\x02"), "row 1 field UseUnicode is not a Boolean"},
      {"text length", patched(demo - 4, "\xFF\xFF\xFF\x7F"), "truncated"},
      {"row count", patched(Find(plain, "PoolSize") + 12, "\x03"), "unexpected bytes follow"},
      {"version 1 with 11 fields", patched(4, std::string_view("\x01\x00", 2)),
       "declares 11 fields instead of 10"},
      {"trailing garbage", trailing, "1 unexpected bytes"},
      {"flipped bit", flipped, "checksum"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(DecodeError(c.FBytes).find(c.FReason), std::string::npos)
        << c.FName << ": " << DecodeError(c.FBytes);
  }
  EXPECT_NE(DecodeError(TBytes(good.begin(), good.begin() + 30)).find("truncated"),
            std::string::npos);
  EXPECT_EQ(DecodeConnList(good), SampleRows());
}

// Every truncation, every single damaged byte and random input fail cleanly (run under ASan to
// catch any read past the buffer).
TEST(ConnList, DamagedInputNeverDecodes) {
  const TBytes good = EncodeConnList(SampleRows());
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_THROW(
        DecodeConnList(TBytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n))),
        TVLError)
        << "length " << n;
  }
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (std::uint8_t mask : {0x01, 0x80, 0xFF}) {
      TBytes bad = good;
      bad[i] ^= mask;
      EXPECT_THROW(DecodeConnList(bad), TVLError) << "byte " << i << " mask " << int(mask);
    }
  }
  std::mt19937 rng(20240501);
  const TBytes plain = Plain(good);
  for (int round = 0; round < 3000; ++round) {
    TBytes junk(rng() % 600);
    for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
    if (round % 2) {  // a valid header followed by junk reaches the deeper checks
      TBytes p(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(rng() % plain.size()));
      p.insert(p.end(), junk.begin(), junk.end());
      ScrambleBytes(p, true, 0);
      junk = std::move(p);
    }
    EXPECT_THROW(DecodeConnList(junk), TVLError);
  }
}

TEST(ConnList, FileErrors) {
  TTempDir dir;
  try {
    LoadConnList(dir / "Velmora3.dat");
    FAIL();
  } catch (const TVLError& e) {
    EXPECT_EQ(e.ErrorNo(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("Velmora3.dat' does not exist"), std::string::npos);
  }
  test::WriteAll(dir / "Velmora3.dat", "");
  try {
    LoadConnList(dir / "Velmora3.dat");
    FAIL();
  } catch (const TVLError& e) {
    EXPECT_NE(std::string(e.what()).find("Velmora3.dat: The connection list is empty"),
              std::string::npos);
  }
  std::filesystem::create_directory(dir / "folder.dat");
  EXPECT_THROW(LoadConnList(dir / "folder.dat"), TVLError);
  EXPECT_THROW(SaveConnList(dir / "folder.dat", {}), TVLError);

  TVLDBParam bad;
  bad.ConnectionID = "\xC7\xD1";  // CP949 bytes, not UTF-8
  EXPECT_THROW(EncodeConnList({bad}), TVLError);
}

}  // namespace
}  // namespace velmora
