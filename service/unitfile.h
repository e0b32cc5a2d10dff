// The systemd unit VelmoraDBMiddleware3.service: the one text that `velmora3 --install` writes
// and that the Debian package ships (the build generates the packaged copy with the same code).
//
// The unit runs the service as its own user with the hardening a network daemon needs no
// exception to: no new privileges, an empty capability set, the whole file system read-only
// except the home folder (and the file folders the settings name outside it), no access to
// home directories, devices, kernel settings or other address families than IP and local
// sockets, and the system-service system call set. It is enabled at installation but starts only
// once the connection list exists (a service without connections serves nothing).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/settings.h"

namespace velmora {

inline constexpr const char* kServiceUser = "velmora";

struct TVLUnitOptions {
  std::filesystem::path Exe;   // absolute path of velmora3
  std::filesystem::path Home;  // absolute home folder (--home of ExecStart)
  std::string User = kServiceUser;
  std::int32_t MaxConn = SetupKey("MaxConn").Number;  // 0 or less: no limit
  // Folders outside Home that the service writes to (PublicFolder, PrivateFolder). Listed as
  // optional, so a folder that does not exist yet does not keep the service from starting.
  std::vector<std::filesystem::path> WritePaths;
};

// LimitNOFILE for AMaxConn clients: four descriptors per client (its socket and what its
// database connection opens: a socket, or an SQLite file with its journal) and 256 for the
// listeners, the log, the files being sent and the libraries; 65536 without a limit; at most
// 1048576 (the kernel's default ceiling).
std::uint64_t FileLimitFor(std::int32_t AMaxConn);

// The unit text. Paths are escaped for the unit syntax (specifiers, quoting).
std::string MakeUnitFile(const TVLUnitOptions& AOptions);

// Options for serving AHome with AExe: MaxConn and the two file folders come from AHome's
// settings file (defaults when it is missing); the user is AUser when not empty (it must exist),
// else "velmora" when that user exists, else the owner of AHome. Raises TVLError for an unknown
// user or an unreadable settings file.
TVLUnitOptions UnitOptionsFor(const std::filesystem::path& AExe, const std::filesystem::path& AHome,
                              const std::string& AUser);

}  // namespace velmora
