// The editing model of the settings and the connection list, shared by the desktop manager and
// velmora3-admin: the manager's view of section Setup (its defaults, its save order and deletion
// rules) and the connection table with the checks a row must pass before it is stored.
//
// Not thread-safe; used from one thread (the user-interface thread or the admin tool's main).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/connlist.h"
#include "common/inifile.h"
#include "common/settings.h"

namespace velmora {

inline constexpr std::string_view kManagerPasswordKey = SetupKey("Manager").Key;

// The settings the manager edits (the keys kSetupKeys marks as written by the manager), with the
// manager's defaults for absent keys: the service's defaults, except Port 0 (the manager does not
// invent the service's port; empty folders are the service's own default).
struct TVLMgrSettings {
  std::string Default{SetupKey("Default").Text};
  std::int32_t Port = 0;
  std::int32_t MaxConn = SetupKey("MaxConn").Number;
  std::int32_t KillTime = SetupKey("KillTime").Number;
  std::string PublicFolder{SetupKey("PublicFolder").Text};
  std::string PrivateFolder{SetupKey("PrivateFolder").Text};
  bool MultiAccess = SetupKey("MultiAccess").Number != 0;
  bool TestMode = SetupKey("TestMode").Number != 0;
  bool LoginCheck = SetupKey("LoginCheck").Number != 0;
  std::int32_t TLSPort = SetupKey("TLSPort").Number;
  std::string TLSCertFile{SetupKey("TLSCertFile").Text};
  std::string TLSKeyFile{SetupKey("TLSKeyFile").Text};
  std::string TLSCAFile{SetupKey("TLSCAFile").Text};
  std::string TLSClientCert{SetupKey("TLSClientCert").Text};
  std::string PlainAllow{SetupKey("PlainAllow").Text};
  std::int32_t LoginFailLimit = SetupKey("LoginFailLimit").Number;
  std::int32_t LoginFailPause = SetupKey("LoginFailPause").Number;

  bool operator==(const TVLMgrSettings&) const = default;

  // MultiAccess may be switched off only while LoginCheck is on; switching LoginCheck off turns
  // MultiAccess on. A file may still hold both off (loaded as they are).
  bool MultiAccessEditable() const { return LoginCheck; }
  void SetLoginCheck(bool AOn) {
    if (LoginCheck && !AOn) MultiAccess = true;
    LoginCheck = AOn;
  }
};

TVLMgrSettings ReadMgrSettings(const TVLIniFile& AIni);
// Writes the manager's keys into AIni in the order and by the rules of kSetupKeys: Default, Port,
// MaxConn, KillTime, PublicFolder, PrivateFolder, MultiAccess always; TestMode "1" when on,
// deleted when off; LoginCheck deleted when on, "0" when off; the TLS, PlainAllow and LoginFail
// keys when they differ from the service's default, deleted otherwise. Every other key and line
// stays.
// Does not write the file.
void WriteMgrSettings(TVLIniFile& AIni, const TVLMgrSettings& ASettings);
// The text the manager stores for AKey, one of the keys it writes ("1"/"0" for a switch).
// Raises TVLError for any other key.
std::string MgrSettingText(const TVLMgrSettings& ASettings, std::string_view AKey);
// Reads the file, writes the settings as above and replaces the file. Raises TVLError.
void SaveMgrSettings(const std::filesystem::path& AFileName, const TVLMgrSettings& ASettings);

// The manager password held in key Manager (absent: the empty password). Reading raises
// TVLError when the stored text is not hexadecimal.
std::string ReadManagerPassword(const TVLIniFile& AIni);
void WriteManagerPassword(TVLIniFile& AIni, std::string_view APassword);

// The largest PoolSize the editors accept.
inline constexpr std::int32_t kMaxPoolSize = 10000;

// The connection table: the rows of the connection list in file order.
class TVLConnTable {
 public:
  // Loads the file. A missing file gives an empty table. Any other failure does not raise: the
  // table stays empty, LoadFailed() turns true and Save() refuses, so that a list that could not
  // be read is never replaced by an empty or shortened one.
  void Load(const std::filesystem::path& AFileName);
  bool LoadFailed() const { return FLoadFailed; }
  const std::string& LoadError() const { return FLoadError; }

  const TVLConnRows& Rows() const { return FRows; }
  // Indices of the rows whose ConnID equals AConnID exactly (case-sensitive).
  std::vector<std::size_t> Find(std::string_view AConnID) const;

  // A new row as the editors start it: ProviderName "ADO", UseUnicode on, Port 0.
  static TVLDBParam NewRow();
  // Raises TVLError naming the field when a required field (ConnID, ProviderName) is empty, a
  // text is longer than its width in bytes of the 8-bit code page, a text is not UTF-8, or
  // PoolSize is outside 0 to kMaxPoolSize.
  static void ValidateRow(const TVLDBParam& ARow);

  // Add and Update validate the row first; they raise TVLError and change nothing on failure.
  std::size_t Add(const TVLDBParam& ARow);
  void Update(std::size_t AIndex, const TVLDBParam& ARow);
  void Remove(std::size_t AIndex);

  // Validates every row and writes the file (temporary file + rename). Raises TVLError, leaving
  // the file untouched, when the load failed or a row is invalid.
  void Save(const std::filesystem::path& AFileName) const;

 private:
  void CheckIndex(std::size_t AIndex) const;

  TVLConnRows FRows;
  bool FLoadFailed = false;
  std::string FLoadError;
};

}  // namespace velmora
