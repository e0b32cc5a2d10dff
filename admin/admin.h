// velmora3-admin: the headless counterpart of the manager's editing (settings keys, connection
// rows, manager password) over the shared editing model of common/mgrconfig.h.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>

namespace velmora {

// Exit codes of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;      // refused or failed; the message went to stderr
inline constexpr int kExitUsage = 2;       // bad command line
inline constexpr int kExitNotRunning = 3;  // service status: the service does not run

// What every command works on. AHome is the program folder (or --home).
struct TAdminContext {
  std::filesystem::path Home;
  std::istream& In;
  std::ostream& Out;
  std::ostream& Err;
  std::string CodePageError;  // set when the CodePage key names a code page iconv lacks

  std::filesystem::path IniFile() const;
  std::filesystem::path DatFile() const;
  // Raises TVLError when the configured code page is unusable (texts cannot be measured or
  // converted then).
  void RequireCodePage() const;
};

// Runs the program; returns its exit code. Reads stdin for the password commands.
int RunAdmin(int argc, char** argv);

}  // namespace velmora
