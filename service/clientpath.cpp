/*
 * Resolves a file name given by a client against a folder. Names are first refused by text checks
 * (NUL byte, leading slash, drive letter, a ".." part), then by comparing the resolved paths
 * element by element.
 */
#include "service/clientpath.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iterator>

namespace velmora {

namespace fs = std::filesystem;

bool ClientPath(const std::string& AFolder, std::string_view AName, std::string& APath,
                std::string& AWhy) {
  std::string name(AName);
  std::replace(name.begin(), name.end(), '\\', '/');
  APath = AFolder + name;
  if (name.find('\0') != std::string::npos) {
    AWhy = "the name holds a NUL byte";
    return false;
  }
  if (!name.empty() && name.front() == '/') {
    AWhy = "absolute names are not allowed";
    return false;
  }
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
    AWhy = "drive letters are not allowed";
    return false;
  }
  // The loop runs up to the size itself, so the part after the last slash is tested too, as in
  // "a/..".
  for (std::size_t p = 0; p <= name.size();) {
    std::size_t q = name.find('/', p);
    if (q == std::string::npos) q = name.size();
    if (name.compare(p, q - p, "..") == 0) {
      AWhy = "\"..\" parts are not allowed";
      return false;
    }
    p = q + 1;
  }
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(fs::path(AFolder), ec);
  const fs::path real = ec ? fs::path() : fs::weakly_canonical(fs::path(APath), ec);
  if (ec) {
    AWhy = "the name cannot be resolved: " + ec.message();
    return false;
  }
  // Every element of the folder must start the name's path. A final empty element, from a trailing
  // separator on the folder, is the one mismatch allowed, as with /srv/pub/ against /srv/pub/a.
  const auto [b, r] = std::mismatch(base.begin(), base.end(), real.begin(), real.end());
  if (b != base.end() && !(std::next(b) == base.end() && b->empty())) {
    AWhy = "the name leads outside the folder";
    return false;
  }
  return true;
}

}  // namespace velmora
