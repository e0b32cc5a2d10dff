// The service host of velmora3: runs the service module in the foreground under systemd, and
// installs or removes its systemd unit.
#pragma once

#include <filesystem>
#include <string>

#include "service/unitfile.h"

namespace velmora {

// Folder of the systemd unit: $VELMORA_UNIT_DIR when set (then systemctl is not run), else
// /etc/systemd/system.
std::filesystem::path UnitFolder();
// Writes the unit text of service/unitfile.h (temporary file renamed over the old one) and, when
// systemd runs and no unit folder was forced, reloads systemd and enables the unit. Raises
// TVLError. Returns the path written.
std::filesystem::path InstallService(const TVLUnitOptions& AOptions);
// Disables and stops the unit (when systemd runs) and removes the file. Raises TVLError when the
// unit is not installed or cannot be removed.
std::filesystem::path UninstallService();

// Entry point of velmora3; returns the process exit code. Options: --home DIR, --install,
// --user NAME, --uninstall, --silent, --version (also /INSTALL, /UNINSTALL, /SILENT in any
// letter case).
int RunServiceHost(int argc, char** argv);

}  // namespace velmora
