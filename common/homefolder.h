// Default home folder of the programs (settings file, connection list, Log/, Files/) when no
// --home is given.
//
// A program run from a build tree or a folder of its own keeps its files beside itself: the home
// is the program folder. A program installed into a system folder of programs (/usr/bin,
// /usr/local/bin, /bin, /usr/sbin, /sbin or the install folder the build was configured with)
// uses the packaged home instead (/var/lib/velmora3 unless the build sets VELMORA_PACKAGED_HOME):
// settings and logs do not belong among the system's programs, and the Debian package keeps them
// there.
#pragma once

#include <filesystem>

namespace velmora {

// The packaged home, absolute.
std::filesystem::path PackagedHome();

// True when AProgramFolder (absolute) is one of the system folders of programs above.
bool IsSystemProgramFolder(const std::filesystem::path& AProgramFolder);

// PackagedHome() for a system folder of programs, else AProgramFolder itself.
std::filesystem::path DefaultHome(const std::filesystem::path& AProgramFolder);

}  // namespace velmora
