#include "common/mgrconfig.h"

#include <cerrno>

#include "common/codepage.h"
#include "common/error.h"
#include "common/password.h"

namespace velmora {

TVLMgrSettings ReadMgrSettings(const TVLIniFile& AIni) {
  const TVLMgrSettings d;
  TVLMgrSettings s;
  s.Default = AIni.ReadString(kSetupSection, "Default", d.Default);
  s.Port = AIni.ReadInteger(kSetupSection, "Port", d.Port);
  s.MaxConn = AIni.ReadInteger(kSetupSection, "MaxConn", d.MaxConn);
  s.KillTime = AIni.ReadInteger(kSetupSection, "KillTime", d.KillTime);
  s.PublicFolder = AIni.ReadString(kSetupSection, "PublicFolder", d.PublicFolder);
  s.PrivateFolder = AIni.ReadString(kSetupSection, "PrivateFolder", d.PrivateFolder);
  s.MultiAccess = AIni.ReadBool(kSetupSection, "MultiAccess", d.MultiAccess);
  s.LoginCheck = AIni.ReadBool(kSetupSection, "LoginCheck", d.LoginCheck);
  s.TestMode = AIni.ReadBool(kSetupSection, "TestMode", d.TestMode);
  return s;
}

void WriteMgrSettings(TVLIniFile& AIni, const TVLMgrSettings& ASettings) {
  AIni.WriteString(kSetupSection, "Default", ASettings.Default);
  AIni.WriteInteger(kSetupSection, "Port", ASettings.Port);
  AIni.WriteInteger(kSetupSection, "MaxConn", ASettings.MaxConn);
  AIni.WriteInteger(kSetupSection, "KillTime", ASettings.KillTime);
  AIni.WriteString(kSetupSection, "PublicFolder", ASettings.PublicFolder);
  AIni.WriteString(kSetupSection, "PrivateFolder", ASettings.PrivateFolder);
  AIni.WriteBool(kSetupSection, "MultiAccess", ASettings.MultiAccess);
  if (ASettings.TestMode)
    AIni.WriteString(kSetupSection, "TestMode", "1");
  else
    AIni.DeleteKey(kSetupSection, "TestMode");
  if (ASettings.LoginCheck)
    AIni.DeleteKey(kSetupSection, "LoginCheck");
  else
    AIni.WriteString(kSetupSection, "LoginCheck", "0");
}

void SaveMgrSettings(const std::filesystem::path& AFileName, const TVLMgrSettings& ASettings) {
  TVLIniFile ini(AFileName);
  WriteMgrSettings(ini, ASettings);
  ini.UpdateFile();
}

std::string ReadManagerPassword(const TVLIniFile& AIni) {
  return DecodeManagerPassword(AIni.ReadString(kSetupSection, kManagerPasswordKey, ""));
}

void WriteManagerPassword(TVLIniFile& AIni, std::string_view APassword) {
  AIni.WriteString(kSetupSection, kManagerPasswordKey, EncodeManagerPassword(APassword));
}

void TVLConnTable::Load(const std::filesystem::path& AFileName) {
  FRows.clear();
  FLoadFailed = false;
  FLoadError.clear();
  try {
    FRows = LoadConnList(AFileName);
  } catch (const TVLError& e) {
    if (e.ErrorNo() == ENOENT) return;  // no list yet: an empty table
    FLoadFailed = true;
    FLoadError = e.what();
  }
}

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
  for (const auto& f : kConnFields) {
    if (f.Type != TVLConnFieldType::Text) continue;
    const std::string& text = *TextField(ARow, f.Name);
    const std::string name(f.Name);
    if (f.Required && text.empty()) throw TVLError("Field '" + name + "' must have a value");
    if (SanitizeUtf8(text) != text) throw TVLError("Field '" + name + "' is not valid UTF-8 text");
    const std::size_t bytes = Utf8ToAnsi(text).size();
    if (bytes > f.Width)
      throw TVLError("Field '" + name + "' is too long: " + std::to_string(bytes) + " bytes in " +
                     CodePage() + ", at most " + std::to_string(f.Width));
  }
}

void TVLConnTable::CheckIndex(std::size_t AIndex) const {
  if (AIndex >= FRows.size())
    throw TVLError("No connection row " + std::to_string(AIndex + 1) + " (the table has " +
                   std::to_string(FRows.size()) + ")");
}

std::size_t TVLConnTable::Add(const TVLDBParam& ARow) {
  ValidateRow(ARow);
  FRows.push_back(ARow);
  return FRows.size() - 1;
}

void TVLConnTable::Update(std::size_t AIndex, const TVLDBParam& ARow) {
  CheckIndex(AIndex);
  ValidateRow(ARow);
  FRows[AIndex] = ARow;
}

void TVLConnTable::Remove(std::size_t AIndex) {
  CheckIndex(AIndex);
  FRows.erase(FRows.begin() + static_cast<std::ptrdiff_t>(AIndex));
}

void TVLConnTable::Save(const std::filesystem::path& AFileName) const {
  if (FLoadFailed)
    throw TVLError("The connection list was not saved because it could not be read (" + FLoadError +
                   "); move the damaged file away to start a new list");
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
