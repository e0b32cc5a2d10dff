// How velmora3-admin shows and checks the keys of section Setup (the key table is kSetupKeys of
// common/settings.h): the value the service takes from the file for a key, and the check of a
// value given to `set`.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/inifile.h"
#include "common/settings.h"

namespace velmora {

// The value the service uses for AKey, as text, and a note when the stored value was not usable
// or the key is absent (empty note: the stored value is used as it is).
struct TEffectiveValue {
  std::string Value;
  std::string Note;
};
TEffectiveValue EffectiveValue(const TVLIniFile& AIni, const TVLSetting& AKey,
                               const std::filesystem::path& AHome);

// Checks AValue for `set`; returns the text to store (integers in decimal) or raises TVLError
// with a message for the user.
std::string CheckSetValue(const TVLSetting& AKey, std::string_view AValue);

// The key table as help text: one line per key with its default and description.
std::string SetupKeysHelp();

}  // namespace velmora
