// The settings keys velmora3-admin knows, how it validates them and the value the service takes
// from the file for each (its defaults, folder and code page rules).
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/inifile.h"

namespace velmora {

enum class TAdminKeyKind {
  Text,
  Integer,
  Port,
  PositiveInteger,
  Boolean,
  Folder,
  CodePage,
  Password
};

struct TAdminKey {
  std::string_view Name;
  TAdminKeyKind Kind;
  bool ManagerKey;  // written by the manager's save (order and deletion rules apply)
};

std::span<const TAdminKey> AdminKeys();
// Case-insensitive lookup; nullptr for a key the tool does not know.
const TAdminKey* FindAdminKey(std::string_view AName);

// The value the service uses for AKey, as text, and a note when the stored value was not usable
// or the key is absent (empty note: the stored value is used as it is).
struct TEffectiveValue {
  std::string Value;
  std::string Note;
};
TEffectiveValue EffectiveValue(const TVLIniFile& AIni, const TAdminKey& AKey,
                               const std::filesystem::path& AHome);

// Checks AValue for `set`; returns the text to store (integers in decimal) or raises TVLError
// with a message for the user.
std::string CheckSetValue(const TAdminKey& AKey, std::string_view AValue);

}  // namespace velmora
