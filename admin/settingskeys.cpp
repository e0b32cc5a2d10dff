/*
 * Resolves and validates the keys of section Setup for velmora3-admin. EffectiveValue reads one
 * key from the ini file and applies the default and the checks for its kind, so the result is the
 * value the service would use. CheckSetValue validates a value given to `set` and normalises it
 * before it is stored. SetupKeysHelp renders the kSetupKeys table as help text. Both value
 * functions switch on TVLSettingKind, so a new kind needs a case in each.
 */
#include "admin/settingskeys.h"

#include <algorithm>

#include "common/codepage.h"
#include "common/error.h"

namespace velmora {
namespace {

// Appends a slash unless the text already ends in one, so ResolveSetupFolder always gets a folder
// prefix; an empty string becomes "/".
std::string WithSlash(std::string s) {
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

}  // namespace

TEffectiveValue EffectiveValue(const TVLIniFile& AIni, const TVLSetting& AKey,
                               const std::filesystem::path& AHome) {
  // Presence is tested apart from the read because the empty default makes an absent key and an
  // empty stored value read alike; the Folder and CodePage notes depend on telling them apart.
  const bool present = AIni.ValueExists(kSetupSection, AKey.Key);
  const std::string stored = AIni.ReadString(kSetupSection, AKey.Key, "");
  TEffectiveValue r;
  if (!present) r.Note = "default";
  switch (AKey.Kind) {
    case TVLSettingKind::Text:
      r.Value = present ? stored : std::string(AKey.Text);
      break;
    case TVLSettingKind::Integer:
    case TVLSettingKind::Port:
    case TVLSettingKind::PositiveInteger:
    case TVLSettingKind::Boolean: {
      const std::int32_t def = AKey.Number;
      std::int32_t v = def;
      // Example: a stored "abc" gives the default and this note. The positive check below keeps
      // that note, since it only writes one while Note is still empty.
      if (present && !ParseIniInteger(stored, v)) {
        v = def;
        r.Note = "default; the stored value '" + stored + "' is not a number";
      }
      // Zero or a negative value falls back to the default; for an absent key the note stays
      // "default".
      if (AKey.Kind == TVLSettingKind::PositiveInteger && v <= 0) {
        if (present && r.Note.empty()) r.Note = "default; the stored value is not positive";
        v = def;
      }
      if (AKey.Kind == TVLSettingKind::Boolean) {
        r.Value = v != 0 ? "1" : "0";
      } else {
        r.Value = std::to_string(v);
        // A stored "0" prints "0" with only this note; an absent key whose default is out of range
        // gets "default; the service does not start with this port".
        if (AKey.Kind == TVLSettingKind::Port && (v < 1 || v > 65535))
          r.Note +=
              std::string(r.Note.empty() ? "" : "; ") + "the service does not start with this port";
      }
      break;
    }
    case TVLSettingKind::Folder: {
      // As the service takes it: empty means <home>/Files/, relative is below the home folder.
      r.Value = ResolveSetupFolder(stored, WithSlash(AHome.string()));
      if (present && stored.empty()) r.Note = "default; the stored value is empty";
      break;
    }
    case TVLSettingKind::CodePage:
      r.Value = stored.empty() ? std::string(AKey.Text) : stored;
      if (present && stored.empty()) r.Note = "default; the stored value is empty";
      break;
    case TVLSettingKind::Password:
      // The stored form is only scrambled: never print it.
      r.Value = stored.empty() ? "(empty password)" : "(password set)";
      r.Note = "not read by the service";
      break;
  }
  return r;
}

std::string CheckSetValue(const TVLSetting& AKey, std::string_view AValue) {
  const std::string name(AKey.Key);
  const std::string value(AValue);
  std::int32_t v = 0;
  switch (AKey.Kind) {
    case TVLSettingKind::Text:
    case TVLSettingKind::Folder:
      return value;
    case TVLSettingKind::Integer:
      // Re-rendering through to_string makes the file hold plain decimal, whatever text form
      // ParseIniInteger accepted.
      if (!ParseIniInteger(AValue, v))
        throw TVLError(name + " must be an integer, not '" + value + "'");
      return std::to_string(v);
    case TVLSettingKind::PositiveInteger:
      if (!ParseIniInteger(AValue, v) || v <= 0)
        throw TVLError(name + " must be a positive integer, not '" + value + "'");
      return std::to_string(v);
    case TVLSettingKind::Port:
      if (!ParseIniInteger(AValue, v) || v < 0 || v > 65535)
        throw TVLError(name + " must be an integer from 0 to 65535, not '" + value + "'");
      return std::to_string(v);
    case TVLSettingKind::Boolean:
      // Stricter than EffectiveValue, which reads any integer and prints any nonzero value as "1".
      if (AValue != "0" && AValue != "1")
        throw TVLError(name + " must be 0 or 1, not '" + value + "'");
      return value;
    case TVLSettingKind::CodePage: {
      // Probe the name without changing this process's code page for good.
      const std::string current = CodePage();
      try {
        SetCodePage(AValue);
      } catch (const TVLError&) {
        throw TVLError("CodePage '" + value + "' is not a code page this system knows");
      }
      // Reached only after a successful probe, because a failing SetCodePage throws out of the
      // catch before this line.
      SetCodePage(current);
      return value;
    }
    case TVLSettingKind::Password:
      throw TVLError("The manager password is changed with 'password set'");
  }
  // Reached only when Kind holds a value that matches none of the cases above.
  return value;
}

std::string SetupKeysHelp() {
  std::string help = "Keys of section Setup (default in brackets):\n";
  for (const TVLSetting& key : kSetupKeys) {
    std::string line = "  " + std::string(key.Key);
    // The descriptions start in one column; a longer name keeps one blank after it.
    line.resize(std::max<std::size_t>(line.size() + 1, 16), ' ');
    const std::string def = key.DefaultText();
    // A key whose DefaultText is empty gets no bracketed default.
    help += line + std::string(key.Description) + (def.empty() ? "" : " [" + def + "]") + "\n";
  }
  return help;
}

}  // namespace velmora
