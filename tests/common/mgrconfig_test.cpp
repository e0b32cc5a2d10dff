/*
 * Tests the manager settings stored in the [Setup] section of Velmora3.ini and the connection list
 * TVLConnTable kept in Velmora3.dat. Settings are read through TVLIniFile, changed in the struct,
 * and saved by SaveMgrSettings. Saving rewrites the known keys in a fixed order, leaves other keys
 * and sections in place, and writes some keys only when they differ from their defaults.
 * Connection rows are checked against byte limits in CP949 and UTF-8 validity whenever the table
 * is edited or saved. A list that failed to load is never written over.
 */
#include "common/mgrconfig.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/codepage.h"
#include "common/error.h"
#include "tests/support/files.h"

namespace velmora {
namespace {

using test::ReadAll;
using test::TTempDir;
using test::WriteAll;

// Returns the message of a TVLError thrown by AFn, or "(no error)" when nothing is thrown. Any
// other exception type escapes and fails the test.
std::string ErrorOf(const std::function<void()>& AFn) {
  try {
    AFn();
  } catch (const TVLError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(MgrSettings, MissingFileSavedUnchanged) {
  TTempDir dir;
  const TVLMgrSettings s = ReadMgrSettings(TVLIniFile(dir / "Velmora3.ini"));
  EXPECT_EQ(s, TVLMgrSettings{});
  EXPECT_EQ(s.Port, 0);
  EXPECT_EQ(s.MaxConn, 300);
  EXPECT_EQ(s.KillTime, 10);
  EXPECT_TRUE(s.MultiAccess && s.LoginCheck && s.MultiAccessEditable());
  EXPECT_FALSE(s.TestMode);
  SaveMgrSettings(dir / "Velmora3.ini", s);
  // Saving a new file writes the keys in a fixed order with LF line ends. TestMode and LoginCheck
  // are left out because they hold their defaults, false and true.
  EXPECT_EQ(ReadAll(dir / "Velmora3.ini"),
            "[Setup]\nDefault=\nPort=0\nMaxConn=300\nKillTime=10\nPublicFolder=\n"
            "PrivateFolder=\nMultiAccess=1\n");
}

TEST(MgrSettings, SaveOrderDeletionRulesAndForeignKeys) {
  TTempDir dir;
  WriteAll(dir / "Velmora3.ini",
           "[Setup]\r\n"
           "TestMode=0\r\n"
           "Manager=3D76E4\r\n"
           "LoginCheck=1\r\n"
           "TestMode_CMD=1\r\n"
           "Port=0x2AF9\r\n"
           "CodePage=CP949\r\n"
           "[Other]\r\n"
           "Default=keep\r\n");
  TVLMgrSettings s = ReadMgrSettings(TVLIniFile(dir / "Velmora3.ini"));
  EXPECT_EQ(s.Port, 11001);
  s.Default = "DEMO";
  s.PublicFolder = "/srv/pub";
  SaveMgrSettings(dir / "Velmora3.ini", s);
  // Existing keys are rewritten in place, Port in decimal, so 0x2AF9 becomes 11001. Keys the
  // settings do not know, Manager, TestMode_CMD and CodePage, stay where they were. TestMode=0 and
  // LoginCheck=1 are deleted because they equal the defaults, and the missing keys are appended
  // after the last key of [Setup] with the file's CR LF.
  const std::string kept =
      "[Setup]\r\n"
      "Manager=3D76E4\r\n"
      "TestMode_CMD=1\r\n"
      "Port=11001\r\n"
      "CodePage=CP949\r\n"
      "Default=DEMO\r\n"
      "MaxConn=300\r\n"
      "KillTime=10\r\n"
      "PublicFolder=/srv/pub\r\n"
      "PrivateFolder=\r\n"
      "MultiAccess=1\r\n";
  EXPECT_EQ(ReadAll(dir / "Velmora3.ini"), kept + "[Other]\r\nDefault=keep\r\n");

  s.TestMode = true;
  s.SetLoginCheck(false);
  SaveMgrSettings(dir / "Velmora3.ini", s);
  // Once they differ from the defaults, TestMode and LoginCheck are appended after MultiAccess,
  // and a reload gives back the same struct.
  EXPECT_EQ(ReadAll(dir / "Velmora3.ini"),
            kept + "TestMode=1\r\nLoginCheck=0\r\n[Other]\r\nDefault=keep\r\n");
  EXPECT_EQ(ReadMgrSettings(TVLIniFile(dir / "Velmora3.ini")), s);

  // Saved again with the defaults, the two keys go again.
  s.TestMode = false;
  s.SetLoginCheck(true);
  SaveMgrSettings(dir / "Velmora3.ini", s);
  EXPECT_EQ(ReadAll(dir / "Velmora3.ini"), kept + "[Other]\r\nDefault=keep\r\n");
}

// The TLS and guard keys: written only when they differ from the service's default.
TEST(MgrSettings, SecurityKeysOnlyWhenSet) {
  TTempDir dir;
  WriteAll(dir / "Velmora3.ini", "[Setup]\nTLSPort=0\nPlainAllow=\n");
  TVLMgrSettings s = ReadMgrSettings(TVLIniFile(dir / "Velmora3.ini"));
  // TLSPort=0 in the file is dropped on save, so the saved text holds no TLS key at all.
  EXPECT_EQ(s.TLSClientCert, "none");
  EXPECT_EQ(s.LoginFailLimit, 20);
  EXPECT_EQ(s.LoginFailPause, 60);
  SaveMgrSettings(dir / "Velmora3.ini", s);
  EXPECT_EQ(ReadAll(dir / "Velmora3.ini").find("TLS"), std::string::npos);
  s.TLSPort = 15433;
  s.TLSCertFile = "server.pem";
  s.TLSKeyFile = "server.key";
  s.TLSCAFile = "ca.pem";
  s.TLSClientCert = "require";
  s.PlainAllow = "10.0.0.0/8";
  s.LoginFailLimit = 5;
  s.LoginFailPause = 0;
  SaveMgrSettings(dir / "Velmora3.ini", s);
  const std::string text = ReadAll(dir / "Velmora3.ini");
  // LoginFailPause=0 is written because it differs from the default of 60, which the read above
  // shows. The keys come out in this order.
  EXPECT_NE(text.find("TLSPort=15433\nTLSCertFile=server.pem\nTLSKeyFile=server.key\nTLSCAFile="
                      "ca.pem\nTLSClientCert=require\nPlainAllow=10.0.0.0/8\nLoginFailLimit=5\n"
                      "LoginFailPause=0\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(ReadMgrSettings(TVLIniFile(dir / "Velmora3.ini")), s);
}

TEST(MgrSettings, MultiAccessRule) {
  TTempDir dir;
  WriteAll(dir / "Velmora3.ini", "[Setup]\nLoginCheck=0\nMultiAccess=0\n");
  TVLMgrSettings s = ReadMgrSettings(TVLIniFile(dir / "Velmora3.ini"));
  EXPECT_FALSE(s.LoginCheck);
  // Loading keeps the stored MultiAccess=0 even though the login check is off. Only
  // SetLoginCheck(false) forces multiple access on.
  EXPECT_FALSE(s.MultiAccess);  // loaded as stored
  EXPECT_FALSE(s.MultiAccessEditable());
  SaveMgrSettings(dir / "Velmora3.ini", s);
  EXPECT_FALSE(ReadMgrSettings(TVLIniFile(dir / "Velmora3.ini")).MultiAccess);

  // Multiple access can be edited only while the login check is on. Turning the check on keeps the
  // current value.
  s.SetLoginCheck(true);
  EXPECT_TRUE(s.MultiAccessEditable());
  EXPECT_FALSE(s.MultiAccess);
  s.SetLoginCheck(false);
  EXPECT_TRUE(s.MultiAccess);  // switching the login check off turns multiple access on
  EXPECT_FALSE(s.MultiAccessEditable());
}

TEST(MgrSettings, ManagerPassword) {
  TTempDir dir;
  TVLIniFile ini(dir / "Velmora3.ini");
  EXPECT_EQ(ReadManagerPassword(ini), "");
  WriteManagerPassword(ini, "abc");
  // The password is stored under Setup/Manager in its encoded hex form, and reading decodes it. A
  // stored value that is not hex makes ReadManagerPassword throw.
  EXPECT_EQ(ini.ReadString("Setup", "Manager", ""), "3D76E4");
  EXPECT_EQ(ReadManagerPassword(ini), "abc");
  ini.WriteString("Setup", "Manager", "not hex");
  EXPECT_THROW(ReadManagerPassword(ini), TVLError);
}

TEST(ConnTable, NewRowAndValidation) {
  // Byte lengths are counted in the code page set here. The error messages name CP949, where one
  // Korean character takes 2 bytes.
  SetCodePage(kDefaultCodePage);
  const TVLDBParam fresh = TVLConnTable::NewRow();
  EXPECT_EQ(fresh.ProviderName, "ADO");
  EXPECT_TRUE(fresh.UseUnicode);
  EXPECT_EQ(fresh.Port, 0);
  EXPECT_EQ(fresh.ConnectionID, "");

  const std::string han = "\xED\x95\x9C";  // one character, 2 bytes in CP949, 3 in UTF-8
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct TCase {
    const char* FName;
    std::function<void(TVLDBParam&)> FEdit;
    const char* FError;  // nullptr: valid
  };
  // Every case starts from NewRow and applies its edit. FError only needs to appear somewhere in
  // the message. As the cases show, Database and the SQL fields fail at 255 bytes, Password passes
  // at 50 and fails at 51, and ConnID passes at 32 and fails at 33. Sixteen Korean characters make
  // 32 bytes and pass, while seventeen make 34 and fail.
  const TCase cases[] = {
      {"minimal", [](TVLDBParam& r) { r.ConnectionID = "A"; }, nullptr},
      {"no ConnID", [](TVLDBParam&) {}, "Field 'ConnID' must have a value"},
      {"no provider",
       [](TVLDBParam& r) {
         r.ConnectionID = "A";
         r.ProviderName.clear();
       },
       "Field 'ProviderName' must have a value"},
      {"ConnID 32", [](TVLDBParam& r) { r.ConnectionID = std::string(32, 'c'); }, nullptr},
      {"ConnID 33", [](TVLDBParam& r) { r.ConnectionID = std::string(33, 'c'); },
       "Field 'ConnID' is too long: 33 bytes in CP949, at most 32"},
      {"Korean ConnID 16", [&](TVLDBParam& r) { r.ConnectionID = repeat(han, 16); }, nullptr},
      {"Korean ConnID 17", [&](TVLDBParam& r) { r.ConnectionID = repeat(han, 17); },
       "Field 'ConnID' is too long: 34 bytes"},
      {"Server 33",
       [](TVLDBParam& r) {
         r.ConnectionID = "A";
         r.Server = std::string(33, 's');
       },
       "Field 'Server'"},
      {"Database 254",
       [](TVLDBParam& r) {
         r.ConnectionID = "A";
         r.Database = std::string(254, 'd');
       },
       nullptr},
      {"Database 255",
       [](TVLDBParam& r) {
         r.ConnectionID = "A";
         r.Database = std::string(255, 'd');
       },
       "Field 'Database'"},
      {"UserName 51",
       [](TVLDBParam& r) {
         r.ConnectionID = "A";
         r.UserName = std::string(51, 'u');
       },
       "Field 'UserName'"},
      {"Password 50",
       [](TVLDBParam& r) {
         r.ConnectionID = "A";
         r.Password = std::string(50, 'p');
       },
       nullptr},
      {"Password 51",
       [](TVLDBParam& r) {
         r.ConnectionID = "A";
         r.Password = std::string(51, 'p');
       },
       "Field 'Password'"},
      {"LoginSQL 255",
       [](TVLDBParam& r) {
         r.ConnectionID = "A";
         r.LoginSQL = std::string(255, 'l');
       },
       "Field 'LoginSQL'"},
      {"VerSQL 255",
       [](TVLDBParam& r) {
         r.ConnectionID = "A";
         r.VerSQL = std::string(255, 'v');
       },
       "Field 'VerSQL'"},
      {"not UTF-8", [](TVLDBParam& r) { r.ConnectionID = "\xC7\xD1"; },
       "Field 'ConnID' is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    TVLDBParam row = TVLConnTable::NewRow();
    c.FEdit(row);
    // ValidateRow is static and throws TVLError on the first problem it finds.
    const std::string err = ErrorOf([&] { TVLConnTable::ValidateRow(row); });
    if (c.FError)
      EXPECT_NE(err.find(c.FError), std::string::npos) << c.FName << ": " << err;
    else
      EXPECT_EQ(err, "(no error)") << c.FName;
  }
}

TEST(ConnTable, EditSaveAndLoad) {
  TTempDir dir;
  const auto file = dir / "Velmora3.dat";
  TVLConnTable t;
  t.Load(file);  // missing: an empty table, not a failure
  EXPECT_FALSE(t.LoadFailed());
  EXPECT_TRUE(t.Rows().empty());

  TVLDBParam a = TVLConnTable::NewRow();
  a.ConnectionID = "A";
  TVLDBParam b = a;
  b.ConnectionID = "B";
  // Add returns the new row's index. A repeated ID is accepted.
  EXPECT_EQ(t.Add(a), 0u);
  EXPECT_EQ(t.Add(b), 1u);
  EXPECT_EQ(t.Add(a), 2u);  // IDs need not be unique
  EXPECT_EQ(t.Find("A"), (std::vector<std::size_t>{0, 2}));
  // Find matches IDs case-sensitively and returns every matching index in order.
  EXPECT_TRUE(t.Find("a").empty());

  TVLDBParam bad = b;
  bad.ProviderName.clear();
  // Update and Add validate the row first. A refused row changes nothing, and an index past the
  // end throws.
  EXPECT_THROW(t.Update(1, bad), TVLError);
  EXPECT_EQ(t.Rows()[1], b);  // unchanged
  EXPECT_THROW(t.Add(bad), TVLError);
  EXPECT_EQ(t.Rows().size(), 3u);
  EXPECT_THROW(t.Update(3, b), TVLError);
  EXPECT_THROW(t.Remove(3), TVLError);

  b.Port = 5432;
  t.Update(1, b);
  t.Remove(0);
  t.Save(file);
  TVLConnTable again;
  again.Load(file);
  EXPECT_FALSE(again.LoadFailed());
  // Removing row 0 shifts the others down, so the saved list holds b, then the second copy of a.
  EXPECT_EQ(again.Rows(), (TVLConnRows{b, a}));
}

TEST(ConnTable, UnreadableListIsNeverOverwritten) {
  TTempDir dir;
  const auto file = dir / "Velmora3.dat";
  WriteAll(file, "VMCL this was not scrambled");
  TVLConnTable t;
  // Content that cannot be decoded sets LoadFailed, keeps the reason in LoadError and leaves the
  // table empty.
  t.Load(file);
  EXPECT_TRUE(t.LoadFailed());
  EXPECT_NE(t.LoadError().find("not scrambled"), std::string::npos);
  EXPECT_TRUE(t.Rows().empty());
  TVLDBParam row = TVLConnTable::NewRow();
  row.ConnectionID = "X";
  t.Add(row);
  // After a failed load, Save refuses, so the file that could not be read keeps its bytes even
  // though a row was added.
  const std::string err = ErrorOf([&] { t.Save(file); });
  EXPECT_NE(err.find("could not be read"), std::string::npos) << err;
  EXPECT_EQ(ReadAll(file), "VMCL this was not scrambled");
}

TEST(ConnTable, StoredInvalidRowIsNotSavedAgain) {
  TTempDir dir;
  const auto file = dir / "Velmora3.dat";
  TVLDBParam ok = TVLConnTable::NewRow();
  ok.ConnectionID = "OK";
  TVLDBParam noId = TVLConnTable::NewRow();  // written by hand, bypassing the editor
  // SaveConnList writes rows without the editor's checks, which is how a row with no ID gets into
  // the file.
  SaveConnList(file, {ok, noId});
  const std::string before = ReadAll(file);
  TVLConnTable t;
  t.Load(file);
  ASSERT_FALSE(t.LoadFailed());
  EXPECT_EQ(t.Rows().size(), 2u);  // loading takes rows as they are
  const std::string err = ErrorOf([&] { t.Save(file); });
  // Save checks every row and reports the first bad one with a 1-based row number, so index 1 is
  // row 2. The file is not touched until the bad row is removed.
  EXPECT_NE(err.find("Connection row 2: Field 'ConnID' must have a value"), std::string::npos)
      << err;
  EXPECT_EQ(ReadAll(file), before);
  t.Remove(1);
  t.Save(file);
  EXPECT_EQ(LoadConnList(file), TVLConnRows{ok});
}

}  // namespace
}  // namespace velmora
