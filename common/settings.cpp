#include "common/settings.h"

namespace velmora {
namespace {

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

}  // namespace

const TVLSetting* FindSetupKey(std::string_view AKey) noexcept {
  for (const TVLSetting& s : kSetupKeys)
    if (SameName(s.Key, AKey)) return &s;
  return nullptr;
}

std::string ResolveSetupFolder(std::string_view AStored, const std::string& AHome) {
  std::string v(AStored);
  if (v.empty()) return AHome + "Files/";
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
