#include "admin/settingskeys.h"

#include <array>

#include "common/codepage.h"
#include "common/error.h"
#include "common/mgrconfig.h"

namespace velmora {
namespace {

constexpr std::array<TAdminKey, 13> kKeys{{
    {"Default", TAdminKeyKind::Text, true},
    {"Port", TAdminKeyKind::Port, true},
    {"MaxConn", TAdminKeyKind::Integer, true},
    {"KillTime", TAdminKeyKind::Integer, true},
    {"PublicFolder", TAdminKeyKind::Folder, true},
    {"PrivateFolder", TAdminKeyKind::Folder, true},
    {"MultiAccess", TAdminKeyKind::Boolean, true},
    {"TestMode", TAdminKeyKind::Boolean, true},
    {"TestMode_CMD", TAdminKeyKind::Boolean, false},
    {"LoginCheck", TAdminKeyKind::Boolean, true},
    {"CodePage", TAdminKeyKind::CodePage, false},
    {"MaxFrameSize", TAdminKeyKind::PositiveInteger, false},
    {"Manager", TAdminKeyKind::Password, false},
}};

// The service's defaults for the keys it reads.
std::int32_t IntegerDefault(std::string_view AKey) {
  if (AKey == "Port") return 15432;
  if (AKey == "MaxConn") return 300;
  if (AKey == "KillTime") return 10;
  if (AKey == "MaxFrameSize") return 256 * 1024 * 1024;
  return 0;
}
bool BooleanDefault(std::string_view AKey) {
  return AKey == "MultiAccess" || AKey == "LoginCheck";
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string WithSlash(std::string s) {
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

}  // namespace

std::span<const TAdminKey> AdminKeys() {
  return kKeys;
}

const TAdminKey* FindAdminKey(std::string_view AName) {
  for (const auto& k : kKeys)
    if (SameName(k.Name, AName)) return &k;
  return nullptr;
}

TEffectiveValue EffectiveValue(const TVLIniFile& AIni, const TAdminKey& AKey,
                               const std::filesystem::path& AHome) {
  const bool present = AIni.ValueExists(kSetupSection, AKey.Name);
  const std::string stored = AIni.ReadString(kSetupSection, AKey.Name, "");
  TEffectiveValue r;
  if (!present) r.Note = "default";
  switch (AKey.Kind) {
    case TAdminKeyKind::Text:
      r.Value = stored;
      break;
    case TAdminKeyKind::Integer:
    case TAdminKeyKind::Port:
    case TAdminKeyKind::PositiveInteger:
    case TAdminKeyKind::Boolean: {
      const std::int32_t def = AKey.Kind == TAdminKeyKind::Boolean
                                   ? (BooleanDefault(AKey.Name) ? 1 : 0)
                                   : IntegerDefault(AKey.Name);
      std::int32_t v = def;
      if (present && !ParseIniInteger(stored, v)) {
        v = def;
        r.Note = "default; the stored value '" + stored + "' is not a number";
      }
      if (AKey.Kind == TAdminKeyKind::PositiveInteger && v <= 0) {
        if (present && r.Note.empty()) r.Note = "default; the stored value is not positive";
        v = def;
      }
      if (AKey.Kind == TAdminKeyKind::Boolean) {
        r.Value = v != 0 ? "1" : "0";
      } else {
        r.Value = std::to_string(v);
        if (AKey.Kind == TAdminKeyKind::Port && (v < 1 || v > 65535))
          r.Note +=
              std::string(r.Note.empty() ? "" : "; ") + "the service does not start with this port";
      }
      break;
    }
    case TAdminKeyKind::Folder: {
      // As the service takes it: empty means <home>/Files/, relative is below the home folder.
      std::string v = stored;
      const std::string home = WithSlash(AHome.string());
      if (v.empty()) {
        v = home + "Files/";
        if (present) r.Note = "default; the stored value is empty";
      } else if (v.front() != '/') {
        v = home + v;
      }
      r.Value = WithSlash(v);
      break;
    }
    case TAdminKeyKind::CodePage:
      r.Value = stored.empty() ? std::string(kDefaultCodePage) : stored;
      if (present && stored.empty()) r.Note = "default; the stored value is empty";
      break;
    case TAdminKeyKind::Password:
      // The stored form is only scrambled: never print it.
      r.Value = stored.empty() ? "(empty password)" : "(password set)";
      r.Note = "not read by the service";
      break;
  }
  return r;
}

std::string CheckSetValue(const TAdminKey& AKey, std::string_view AValue) {
  const std::string name(AKey.Name);
  const std::string value(AValue);
  std::int32_t v = 0;
  switch (AKey.Kind) {
    case TAdminKeyKind::Text:
    case TAdminKeyKind::Folder:
      return value;
    case TAdminKeyKind::Integer:
      if (!ParseIniInteger(AValue, v))
        throw TVLError(name + " must be an integer, not '" + value + "'");
      return std::to_string(v);
    case TAdminKeyKind::PositiveInteger:
      if (!ParseIniInteger(AValue, v) || v <= 0)
        throw TVLError(name + " must be a positive integer, not '" + value + "'");
      return std::to_string(v);
    case TAdminKeyKind::Port:
      if (!ParseIniInteger(AValue, v) || v < 0 || v > 65535)
        throw TVLError(name + " must be an integer from 0 to 65535, not '" + value + "'");
      return std::to_string(v);
    case TAdminKeyKind::Boolean:
      if (AValue != "0" && AValue != "1")
        throw TVLError(name + " must be 0 or 1, not '" + value + "'");
      return value;
    case TAdminKeyKind::CodePage: {
      // Probe the name without changing this process's code page for good.
      const std::string current = CodePage();
      try {
        SetCodePage(AValue);
      } catch (const TVLError&) {
        throw TVLError("CodePage '" + value + "' is not a code page this system knows");
      }
      SetCodePage(current);
      return value;
    }
    case TAdminKeyKind::Password:
      throw TVLError("The manager password is changed with 'password set'");
  }
  return value;
}

}  // namespace velmora
