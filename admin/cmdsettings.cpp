// get, set, unset, show: the settings file section Setup.
#include <ostream>

#include "admin/commands.h"
#include "admin/settingskeys.h"
#include "common/error.h"
#include "common/mgrconfig.h"

namespace velmora {
namespace {

// An unknown key is refused with the full list of known key names in the message.
const TVLSetting& KnownKey(const std::string& AKey) {
  if (const TVLSetting* k = FindSetupKey(AKey)) return *k;
  std::string names;
  for (const auto& k : kSetupKeys) names += (names.empty() ? "" : ", ") + std::string(k.Key);
  throw TVLError("Unknown settings key '" + AKey + "'; known keys: " + names);
}

// Applies one manager key to the manager's model.
void Apply(TVLMgrSettings& s, std::string_view AKey, const std::string& AValue,
           std::ostream& AErr) {
  std::int32_t n = 0;
  // n is parsed for every key, but only the numeric and flag keys below use it; flags treat any
  // nonzero number as on.
  ParseIniInteger(AValue, n);
  if (AKey == "Default") s.Default = AValue;
  if (AKey == "Port") s.Port = n;
  if (AKey == "MaxConn") s.MaxConn = n;
  if (AKey == "KillTime") s.KillTime = n;
  if (AKey == "PublicFolder") s.PublicFolder = AValue;
  if (AKey == "PrivateFolder") s.PrivateFolder = AValue;
  if (AKey == "TestMode") s.TestMode = n != 0;
  if (AKey == "MultiAccess") {
    // MultiAccess may be switched off only while MultiAccessEditable holds, which the message ties
    // to LoginCheck being on; switching it on is always allowed.
    if (!s.MultiAccessEditable() && n == 0)
      throw TVLError("MultiAccess can be switched off only while LoginCheck is on");
    s.MultiAccess = n != 0;
  }
  if (AKey == "LoginCheck") {
    // SetLoginCheck may switch MultiAccess on by itself; comparing its state before and after
    // reports that side effect.
    const bool wasOff = !s.MultiAccess;
    s.SetLoginCheck(n != 0);
    if (wasOff && s.MultiAccess)
      AErr << "note: MultiAccess was switched on, as the login check is off\n";
  }
}

}  // namespace

int CmdGet(TAdminContext& ACtx, const std::string& AKey) {
  const TVLSetting& key = KnownKey(AKey);
  const TVLIniFile ini(ACtx.IniFile());
  // Prints the value the service would use, which may come from a default rather than from the
  // file.
  ACtx.Out << EffectiveValue(ini, key, ACtx.Home).Value << "\n";
  return kExitOk;
}

int CmdShow(TAdminContext& ACtx) {
  const TVLIniFile ini(ACtx.IniFile());
  ACtx.Out << "Settings file: " << ACtx.IniFile().string()
           << (std::filesystem::exists(ACtx.IniFile()) ? "" : " (missing: defaults)") << "\n";
  for (const auto& key : kSetupKeys) {
    const TEffectiveValue v = EffectiveValue(ini, key, ACtx.Home);
    std::string line = std::string(key.Key);
    // Key names are padded or cut to 14 columns so that the values line up; for example, Port is
    // followed by 10 spaces.
    line.resize(14, ' ');
    line += v.Value;
    if (!v.Note.empty()) line += "  (" + v.Note + ")";
    ACtx.Out << line << "\n";
  }
  // Keys in the section that match no known key are listed too, with their raw text.
  for (const auto& name : ini.ReadSection(kSetupSection)) {
    if (!FindSetupKey(name))
      ACtx.Out << "other key:    " << name << "=" << ini.ReadString(kSetupSection, name, "")
               << "\n";
  }
  return kExitOk;
}

int CmdSet(TAdminContext& ACtx, const std::string& AKey, const std::string& AValue) {
  const TVLSetting& key = KnownKey(AKey);
  const std::string value = CheckSetValue(key, AValue);
  TVLIniFile ini(ACtx.IniFile());
  // Keys the manager writes go through its whole model, so all of its keys are rewritten together
  // and rules such as the MultiAccess one apply; other keys are written alone.
  if (key.Manager != TVLManagerWrite::Never) {
    // Saved the way the manager saves: all of its keys, in its order, with its rules.
    TVLMgrSettings s = ReadMgrSettings(ini);
    Apply(s, key.Key, value, ACtx.Err);
    WriteMgrSettings(ini, s);
  } else {
    ini.WriteString(kSetupSection, key.Key, value);
  }
  ini.UpdateFile();

  // The Default check is only a note: the value is stored either way, and an unreadable connection
  // list skips the check.
  if (key.Key == "Default" && !value.empty()) {
    TVLConnTable table;
    table.Load(ACtx.DatFile());
    if (!table.LoadFailed() && table.Find(value).empty())
      ACtx.Err << "note: no connection has the ID '" << value << "'\n";
  }
  if (key.Key == "CodePage")
    ACtx.Err << "note: a stored manager password uses the old code page; set it again if it "
                "holds characters outside ASCII\n";
  return kExitOk;
}

int CmdUnset(TAdminContext& ACtx, const std::string& AKey) {
  TVLIniFile ini(ACtx.IniFile());
  // Any key name is accepted here; a missing key is not an error and leaves the file unwritten.
  if (!ini.ValueExists(kSetupSection, AKey)) return kExitOk;
  ini.DeleteKey(kSetupSection, AKey);
  ini.UpdateFile();
  return kExitOk;
}

}  // namespace velmora
