// password set | check: the manager password (key Manager), read from standard input.
#include <termios.h>
#include <unistd.h>

#include <istream>
#include <ostream>

#include "admin/commands.h"
#include "common/error.h"
#include "common/mgrconfig.h"

namespace velmora {
namespace {

constexpr std::size_t kMaxPasswordLength = 20;

// One line of stdin without its line ending; prompts with echo off when stdin is a terminal.
// No line at all (end of input at once) is an error; an empty line is the empty password.
std::string ReadPassword(TAdminContext& ACtx, const char* APrompt) {
  const bool tty = ::isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (tty && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
    ACtx.Err << APrompt << std::flush;
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(ACtx.In, line));
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    ACtx.Err << "\n";
  }
  if (!got && line.empty()) throw TVLError("No password on standard input");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

int CmdPasswordSet(TAdminContext& ACtx) {
  ACtx.RequireCodePage();
  const std::string pw = ReadPassword(ACtx, "New manager password: ");
  // The manager's password boxes take at most 20 characters from '!' to '~'; anything else
  // could never be typed at its login.
  if (pw.size() > kMaxPasswordLength) throw TVLError("The password is longer than 20 characters");
  for (unsigned char c : pw)
    if (c < 33 || c > 126)
      throw TVLError(
          "The password may hold only the characters from '!' to '~' (no spaces, no letters "
          "outside ASCII)");
  TVLIniFile ini(ACtx.IniFile());
  WriteManagerPassword(ini, pw);
  ini.UpdateFile();
  return kExitOk;
}

int CmdPasswordCheck(TAdminContext& ACtx) {
  ACtx.RequireCodePage();
  const TVLIniFile ini(ACtx.IniFile());
  std::string stored;
  try {
    stored = ReadManagerPassword(ini);
  } catch (const TVLError& e) {
    throw TVLError(std::string("The stored manager password cannot be decoded: ") + e.what());
  }
  if (ReadPassword(ACtx, "Manager password: ") != stored) {
    ACtx.Err << "velmora3-admin: the password does not match\n";
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace velmora
