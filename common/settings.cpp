/*
 * Looks up Setup keys and resolves stored paths. The key lookup scans kSetupKeys ignoring case,
 * and both resolvers anchor relative values at AHome.
 */
#include "common/settings.h"

#include "common/asciicase.h"

namespace velmora {
const TVLSetting* FindSetupKey(std::string_view AKey) noexcept {
  for (const TVLSetting& s : kSetupKeys)
    if (EqualsNoCase(s.Key, AKey)) return &s;
  return nullptr;
}

std::string ResolveSetupFolder(std::string_view AStored, const std::string& AHome) {
  std::string v(AStored);
  if (v.empty()) return AHome + "Files/";
  // With AHome "/srv/v/", "out" gives "/srv/v/out/".
  if (v.front() != '/') v = AHome + v;
  if (v.back() != '/') v += '/';
  return v;
}

std::string ResolveSetupFile(std::string_view AStored, const std::string& AHome) {
  std::string v(AStored);
  if (v.empty() || v.front() == '/') return v;
  return AHome + v;
}

}  // namespace velmora
