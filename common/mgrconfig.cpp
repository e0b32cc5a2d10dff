/*
 * Converts between section Setup of a settings file and the TVLMgrSettings that the manager edits,
 * and keeps the connection table behind the editors. Reading fills each field through TVLIniFile,
 * with a default-constructed TVLMgrSettings supplying the fallbacks. Writing walks kSetupKeys,
 * turns each field into text with MgrSettingText, then writes or deletes the key by its
 * TVLManagerWrite rule. TVLConnTable holds the rows from LoadConnList, validates rows through
 * ValidateRow on Add, Update and Save, and will not save after a failed load.
 */
#include "common/mgrconfig.h"

#include <cerrno>

#include "common/codepage.h"
#include "common/error.h"
#include "common/password.h"

namespace velmora {

TVLMgrSettings ReadMgrSettings(const TVLIniFile& AIni) {
  // d supplies the manager's defaults, so an absent or unparsable key keeps the value a fresh
  // TVLMgrSettings has, such as Port 0.
  const TVLMgrSettings d;
  TVLMgrSettings s;
  // All three helpers read section Setup only, each falling back to the default it is given.
  auto text = [&](const TVLSetting& AKey, const std::string& ADefault) {
    return AIni.ReadString(kSetupSection, AKey.Key, ADefault);
  };
  auto number = [&](const TVLSetting& AKey, std::int32_t ADefault) {
    return AIni.ReadInteger(kSetupSection, AKey.Key, ADefault);
  };
  auto on = [&](const TVLSetting& AKey, bool ADefault) {
    return AIni.ReadBool(kSetupSection, AKey.Key, ADefault);
  };
  s.Default = text(SetupKey("Default"), d.Default);
  s.Port = number(SetupKey("Port"), d.Port);
  s.MaxConn = number(SetupKey("MaxConn"), d.MaxConn);
  s.KillTime = number(SetupKey("KillTime"), d.KillTime);
  s.PublicFolder = text(SetupKey("PublicFolder"), d.PublicFolder);
  s.PrivateFolder = text(SetupKey("PrivateFolder"), d.PrivateFolder);
  s.MultiAccess = on(SetupKey("MultiAccess"), d.MultiAccess);
  s.LoginCheck = on(SetupKey("LoginCheck"), d.LoginCheck);
  s.TestMode = on(SetupKey("TestMode"), d.TestMode);
  s.TLSPort = number(SetupKey("TLSPort"), d.TLSPort);
  s.TLSCertFile = text(SetupKey("TLSCertFile"), d.TLSCertFile);
  s.TLSKeyFile = text(SetupKey("TLSKeyFile"), d.TLSKeyFile);
  s.TLSCAFile = text(SetupKey("TLSCAFile"), d.TLSCAFile);
  s.TLSClientCert = text(SetupKey("TLSClientCert"), d.TLSClientCert);
  s.PlainAllow = text(SetupKey("PlainAllow"), d.PlainAllow);
  s.LoginFailLimit = number(SetupKey("LoginFailLimit"), d.LoginFailLimit);
  s.LoginFailPause = number(SetupKey("LoginFailPause"), d.LoginFailPause);
  return s;
}

std::string MgrSettingText(const TVLMgrSettings& ASettings, std::string_view AKey) {
  const auto flag = [](bool AOn) { return std::string(AOn ? "1" : "0"); };
  // Switches become "1" or "0", which ReadBool takes back. WriteMgrSettings calls this for every
  // key of kSetupKeys not marked Never, so each such key needs a branch here or saving throws.
  if (AKey == "Default") return ASettings.Default;
  if (AKey == "Port") return std::to_string(ASettings.Port);
  if (AKey == "MaxConn") return std::to_string(ASettings.MaxConn);
  if (AKey == "KillTime") return std::to_string(ASettings.KillTime);
  if (AKey == "PublicFolder") return ASettings.PublicFolder;
  if (AKey == "PrivateFolder") return ASettings.PrivateFolder;
  if (AKey == "MultiAccess") return flag(ASettings.MultiAccess);
  if (AKey == "TestMode") return flag(ASettings.TestMode);
  if (AKey == "LoginCheck") return flag(ASettings.LoginCheck);
  if (AKey == "TLSPort") return std::to_string(ASettings.TLSPort);
  if (AKey == "TLSCertFile") return ASettings.TLSCertFile;
  if (AKey == "TLSKeyFile") return ASettings.TLSKeyFile;
  if (AKey == "TLSCAFile") return ASettings.TLSCAFile;
  if (AKey == "TLSClientCert") return ASettings.TLSClientCert;
  if (AKey == "PlainAllow") return ASettings.PlainAllow;
  if (AKey == "LoginFailLimit") return std::to_string(ASettings.LoginFailLimit);
  if (AKey == "LoginFailPause") return std::to_string(ASettings.LoginFailPause);
  throw TVLError("The manager does not edit the settings key '" + std::string(AKey) + "'");
}

void WriteMgrSettings(TVLIniFile& AIni, const TVLMgrSettings& ASettings) {
  for (const TVLSetting& key : kSetupKeys) {
    // Keys marked Never are left as they stand in the file.
    if (key.Manager == TVLManagerWrite::Never) continue;
    const std::string value = MgrSettingText(ASettings, key.Key);
    // Values are compared as text. TestMode off gives "0", which OnlyWhenOn deletes; LoginCheck
    // off gives "0", which OnlyWhenOff writes. A deleted key reads back as the reader's default.
    const bool keep =
        key.Manager == TVLManagerWrite::Always ||
        (key.Manager == TVLManagerWrite::UnlessDefault && value != key.DefaultText()) ||
        (key.Manager == TVLManagerWrite::OnlyWhenOn && value != "0") ||
        (key.Manager == TVLManagerWrite::OnlyWhenOff && value == "0");
    // A throw part-way leaves AIni partly updated, but nothing reaches disk until UpdateFile.
    if (keep)
      AIni.WriteString(kSetupSection, key.Key, value);
    else
      AIni.DeleteKey(kSetupSection, key.Key);
  }
}

void SaveMgrSettings(const std::filesystem::path& AFileName, const TVLMgrSettings& ASettings) {
  // Reading the file again first keeps every line the manager does not own, such as key Manager
  // and other sections.
  TVLIniFile ini(AFileName);
  WriteMgrSettings(ini, ASettings);
  ini.UpdateFile();
}

std::string ReadManagerPassword(const TVLIniFile& AIni) {
  // An absent key gives the empty text, which goes through the decoder like a stored one.
  return DecodeManagerPassword(AIni.ReadString(kSetupSection, kManagerPasswordKey, ""));
}

void WriteManagerPassword(TVLIniFile& AIni, std::string_view APassword) {
  AIni.WriteString(kSetupSection, kManagerPasswordKey, EncodeManagerPassword(APassword));
}

void TVLConnTable::Load(const std::filesystem::path& AFileName) {
  // All state is reset first, so a reload after a failed load starts clean.
  FRows.clear();
  FLoadFailed = false;
  FLoadError.clear();
  try {
    // FRows is assigned only when LoadConnList returns, so on a failure it stays empty.
    FRows = LoadConnList(AFileName);
  } catch (const TVLError& e) {
    // Only TVLError is caught; any other exception leaves Load with the table empty and LoadFailed
    // false.
    if (e.ErrorNo() == ENOENT) return;  // no list yet: an empty table
    FLoadFailed = true;
    FLoadError = e.what();
  }
}

// Every matching index is returned, so duplicate ConnIDs show up as several entries.
std::vector<std::size_t> TVLConnTable::Find(std::string_view AConnID) const {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < FRows.size(); ++i)
    if (FRows[i].ConnectionID == AConnID) found.push_back(i);
  return found;
}

TVLDBParam TVLConnTable::NewRow() {
  TVLDBParam row;
  row.ProviderName = "ADO";
  row.UseUnicode = true;
  row.Port = 0;
  return row;
}

namespace {
const std::string* TextField(const TVLDBParam& ARow, std::string_view AName) {
  if (AName == "ConnID") return &ARow.ConnectionID;
  if (AName == "ProviderName") return &ARow.ProviderName;
  if (AName == "Server") return &ARow.Server;
  if (AName == "Database") return &ARow.Database;
  if (AName == "UserName") return &ARow.UserName;
  if (AName == "Password") return &ARow.Password;
  if (AName == "LoginSQL") return &ARow.LoginSQL;
  if (AName == "VerSQL") return &ARow.VerSQL;
  return nullptr;
}
}  // namespace

void TVLConnTable::ValidateRow(const TVLDBParam& ARow) {
  // PoolSize is checked first, so its error comes before any field error.
  if (ARow.PoolSize < 0 || ARow.PoolSize > kMaxPoolSize)
    throw TVLError("Field 'PoolSize' must be 0 (no pool) to " + std::to_string(kMaxPoolSize) +
                   ", not " + std::to_string(ARow.PoolSize));
  for (const auto& f : kConnFields) {
    if (f.Type != TVLConnFieldType::Text) continue;
    // TextField returns nullptr for a name it does not know, so each Text field listed in
    // kConnFields needs a case there.
    const std::string& text = *TextField(ARow, f.Name);
    const std::string name(f.Name);
    if (f.Required && text.empty()) throw TVLError("Field '" + name + "' must have a value");
    // A text that SanitizeUtf8 would change counts as invalid.
    if (SanitizeUtf8(text) != text) throw TVLError("Field '" + name + "' is not valid UTF-8 text");
    // The width counts bytes after conversion to the 8-bit code page, not UTF-8 bytes.
    const std::size_t bytes = Utf8ToAnsi(text).size();
    if (bytes > f.Width)
      throw TVLError("Field '" + name + "' is too long: " + std::to_string(bytes) + " bytes in " +
                     CodePage() + ", at most " + std::to_string(f.Width));
  }
}

void TVLConnTable::CheckIndex(std::size_t AIndex) const {
  // The message numbers rows from 1, so index 0 is reported as row 1.
  if (AIndex >= FRows.size())
    throw TVLError("No connection row " + std::to_string(AIndex + 1) + " (the table has " +
                   std::to_string(FRows.size()) + ")");
}

std::size_t TVLConnTable::Add(const TVLDBParam& ARow) {
  ValidateRow(ARow);
  FRows.push_back(ARow);
  // The new row always lands last, so its index is the size less one.
  return FRows.size() - 1;
}

void TVLConnTable::Update(std::size_t AIndex, const TVLDBParam& ARow) {
  CheckIndex(AIndex);
  ValidateRow(ARow);
  FRows[AIndex] = ARow;
}

void TVLConnTable::Remove(std::size_t AIndex) {
  CheckIndex(AIndex);
  // Later rows move down by one, so indices that Find returned before the removal no longer point
  // at the same rows.
  FRows.erase(FRows.begin() + static_cast<std::ptrdiff_t>(AIndex));
}

void TVLConnTable::Save(const std::filesystem::path& AFileName) const {
  // Refusing here keeps an unreadable list from being replaced by the empty table.
  if (FLoadFailed)
    throw TVLError("The connection list was not saved because it could not be read (" + FLoadError +
                   "); move the damaged file away to start a new list");
  // Load does not pass rows through ValidateRow, so every row is checked again here; the first bad
  // row stops the save and is named from 1.
  for (std::size_t i = 0; i < FRows.size(); ++i) {
    try {
      ValidateRow(FRows[i]);
    } catch (const TVLError& e) {
      throw TVLError("Connection row " + std::to_string(i + 1) + ": " + e.what());
    }
  }
  SaveConnList(AFileName, FRows);
}

}  // namespace velmora
