/*
 * Picks the folder that holds a program's settings and logs. A program found in one of the listed
 * system program folders gets the packaged home; any other folder is its own home.
 */
#include "common/homefolder.h"

#include <array>
#include <string_view>

#ifndef VELMORA_PACKAGED_HOME
#define VELMORA_PACKAGED_HOME "/var/lib/velmora3"
#endif
#ifndef VELMORA_INSTALL_BINDIR
#define VELMORA_INSTALL_BINDIR "/usr/bin"
#endif

namespace velmora {

std::filesystem::path PackagedHome() {
  return VELMORA_PACKAGED_HOME;
}

bool IsSystemProgramFolder(const std::filesystem::path& AProgramFolder) {
  static constexpr std::array<std::string_view, 6> kFolders{
      "/usr/bin", "/usr/local/bin", "/bin", "/usr/sbin", "/sbin", VELMORA_INSTALL_BINDIR};
  // "/usr/bin/" and "/usr/bin/." name the same folder.
  const std::filesystem::path folder = (AProgramFolder / "").lexically_normal();
  for (std::string_view f : kFolders) {
    // Both sides are normalised the same way, so "/usr/bin" matches "/usr/bin/". The test is
    // purely lexical: a symbolic link to /usr/bin is not resolved and does not match.
    if (folder == (std::filesystem::path(f) / "").lexically_normal()) return true;
  }
  return false;
}

std::filesystem::path DefaultHome(const std::filesystem::path& AProgramFolder) {
  return IsSystemProgramFolder(AProgramFolder) ? PackagedHome() : AProgramFolder;
}

}  // namespace velmora
