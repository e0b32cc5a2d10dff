// Names every program of the product shares, and where the running program lives.
#pragma once

#include <filesystem>

namespace velmora {

// The systemd unit of the service (velmora3 --install writes <name>.service) and its description.
inline constexpr char kServiceName[] = "VelmoraDBMiddleware3";
inline constexpr char kServiceDisplayName[] = "Velmora DB Middleware 3";
// The service's program file, which the admin tool and the manager start from their own folder
// when no systemd runs.
inline constexpr char kServiceProgramName[] = "velmora3";

// The running executable (/proc/self/exe) and its folder, the default home folder of every
// program. Raise TVLError when the link cannot be read.
std::filesystem::path ProgramFile();
std::filesystem::path ProgramFolder();

// Names the calling thread (at most 15 characters are kept), so that `top -H`, `ps -L` and
// profilers tell the service's threads apart. A failure is ignored: the name is only shown.
void NameThisThread(const char* AName) noexcept;

}  // namespace velmora
