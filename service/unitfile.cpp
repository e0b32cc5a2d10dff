/*
 * Builds the systemd unit text and the options it is made from. UnitOptionsFor picks the user and
 * reads MaxConn and the two file folders from the home's settings file. MakeUnitFile turns those
 * options into the unit, escaping paths for the unit syntax and choosing ProtectHome from where
 * the executable, home and write paths lie. FileLimitFor turns MaxConn into LimitNOFILE.
 */
#include "service/unitfile.h"

#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/error.h"
#include "common/inifile.h"
#include "common/program.h"
#include "service/vlsvc.h"

namespace velmora {
namespace {

// Escapes the specifier character of the unit syntax.
std::string EscapePercent(const std::string& AText) {
  // Only '%' changes and nothing is quoted: "50%" becomes "50%%".
  std::string out;
  for (char c : AText) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// One word of a unit setting: specifiers (%) doubled, and variables ($) too in an Exec line;
// quoted, with backslashes and quotes escaped, when it holds anything the parser would split or
// unescape.
std::string UnitWord(const std::string& AWord, bool AExecLine) {
  std::string body;
  // An empty word still comes out as "" (quotes around an empty body).
  bool quote = AWord.empty();
  for (char c : AWord) {
    switch (c) {
      case '%':
        body += "%%";
        break;
      case '$':
        // Only an Exec line doubles '$': "a$b" gives "a$$b" on ExecStart but stays "a$b" in
        // ReadWritePaths.
        body += AExecLine ? "$$" : "$";
        break;
      case '\\':
        body += "\\\\";
        quote = true;
        break;
      case '"':
        body += "\\\"";
        quote = true;
        break;
      case ' ':
      case '\t':
      case '\'':
      case ';':
        body += c;
        quote = true;
        break;
      default:
        body += c;
    }
  }
  // Example: "/opt/my app" has a space, so it is written as "/opt/my app" inside double quotes.
  return quote ? "\"" + body + "\"" : body;
}

bool Below(const std::filesystem::path& APath, const std::filesystem::path& AFolder) {
  // Purely lexical, so symlinks are not followed. Equal paths give ".", so they count as below.
  // "/homer" against "/home" gives "../homer", which does not. An absolute path against a relative
  // folder gives an empty result, which also does not.
  const auto rel = APath.lexically_normal().lexically_relative(AFolder.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

// Home directories that ProtectHome=yes hides.
bool InUserHomes(const std::filesystem::path& APath) {
  return Below(APath, "/home") || Below(APath, "/root") || Below(APath, "/run/user");
}

}  // namespace

std::uint64_t FileLimitFor(std::int32_t AMaxConn) {
  // Example: 100 clients gives 4*100+256 = 656, and 300000 gives 1200256, capped to 1048576. The
  // 64-bit cast keeps 4*INT32_MAX from overflowing.
  if (AMaxConn <= 0) return 65536;
  return std::min<std::uint64_t>(4ULL * static_cast<std::uint64_t>(AMaxConn) + 256, 1048576);
}

std::string MakeUnitFile(const TVLUnitOptions& AOptions) {
  const std::string home = AOptions.Home.lexically_normal().string();
  std::string writable = UnitWord(home, false);
  // The '-' is part of the word, so it falls inside the quotes of a quoted path.
  for (const auto& p : AOptions.WritePaths) writable += " " + UnitWord("-" + p.string(), false);
  // True when the executable, the home or any write path lies in or below /home, /root or
  // /run/user.
  bool userHomes = InUserHomes(AOptions.Exe) || InUserHomes(AOptions.Home);
  for (const auto& p : AOptions.WritePaths) userHomes = userHomes || InUserHomes(p);

  std::string s;
  s += "[Unit]\n";
  s += "Description=" + std::string(kServiceDisplayName) + "\n";
  s += "Documentation=man:velmora3(8) man:velmora3.ini(5)\n";
  s += "After=network-online.target\n";
  s += "Wants=network-online.target\n";
  // The unit only starts once the connection list file exists in the home.
  s += "ConditionPathExists=" +
       EscapePercent((AOptions.Home / kConnListFileName).lexically_normal().string()) + "\n";
  s += "\n[Service]\n";
  s += "Type=notify\n";
  s += "ExecStart=" + UnitWord(AOptions.Exe.string(), true) + " --home " + UnitWord(home, true) +
       "\n";
  s += "User=" + EscapePercent(AOptions.User) + "\n";
  s += "Restart=on-failure\n";
  s += "LimitNOFILE=" + std::to_string(FileLimitFor(AOptions.MaxConn)) + "\n";
  s += "UMask=0027\n";
  s += "NoNewPrivileges=yes\n";
  s += "CapabilityBoundingSet=\n";
  s += "AmbientCapabilities=\n";
  s += "ProtectSystem=strict\n";
  s += "ReadWritePaths=" + writable + "\n";
  // Home directories stay hidden unless the program or its folders live there.
  s += std::string("ProtectHome=") + (userHomes ? "read-only" : "yes") + "\n";
  s += "PrivateTmp=yes\n";
  s += "PrivateDevices=yes\n";
  s += "PrivateUsers=yes\n";
  s += "PrivateMounts=yes\n";
  s += "ProtectKernelTunables=yes\n";
  s += "ProtectKernelModules=yes\n";
  s += "ProtectKernelLogs=yes\n";
  s += "ProtectControlGroups=yes\n";
  s += "ProtectClock=yes\n";
  s += "ProtectHostname=yes\n";
  s += "ProtectProc=invisible\n";
  s += "ProcSubset=pid\n";
  s += "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n";
  s += "RestrictNamespaces=yes\n";
  s += "RestrictRealtime=yes\n";
  s += "RestrictSUIDSGID=yes\n";
  s += "LockPersonality=yes\n";
  s += "MemoryDenyWriteExecute=yes\n";
  s += "RemoveIPC=yes\n";
  s += "SystemCallArchitectures=native\n";
  s += "SystemCallFilter=@system-service\n";
  s += "SystemCallFilter=~@privileged\n";
  s += "SystemCallErrorNumber=EPERM\n";
  s += "\n[Install]\n";
  s += "WantedBy=multi-user.target\n";
  return s;
}

TVLUnitOptions UnitOptionsFor(const std::filesystem::path& AExe, const std::filesystem::path& AHome,
                              const std::string& AUser) {
  TVLUnitOptions o;
  o.Exe = AExe;
  o.Home = AHome.lexically_normal();
  // An explicit user must exist, else ENOENT. Without one, the service user is used if it exists,
  // and otherwise the owner of AHome.
  if (!AUser.empty()) {
    if (!::getpwnam(AUser.c_str())) throw TVLError("No user named " + AUser, ENOENT);
    o.User = AUser;
  } else if (::getpwnam(kServiceUser)) {
    o.User = kServiceUser;
  } else {
    struct stat st {};
    if (::stat(AHome.c_str(), &st) != 0) {
      const int err = errno;
      throw TVLError("Cannot read " + AHome.string() + ": " + std::strerror(err), err);
    }
    const passwd* pw = ::getpwuid(st.st_uid);
    // An owner uid with no passwd entry is written as its number.
    o.User = pw ? pw->pw_name : std::to_string(st.st_uid);
  }

  const TVLIniFile ini(o.Home / kSettingsFileName);
  // The settings entry's own default applies when the key is absent.
  o.MaxConn = ini.ReadInteger(kSetupSection, SetupKey("MaxConn").Key, SetupKey("MaxConn").Number);
  // The folders as the service resolves them: empty means Files/ below the home, a relative
  // value is taken below the home.
  for (const TVLSetting* key : {&SetupKey("PublicFolder"), &SetupKey("PrivateFolder")}) {
    const std::string v = ini.ReadString(kSetupSection, key->Key, "");
    if (v.empty()) continue;
    const std::filesystem::path folder =
        (v.front() == '/' ? std::filesystem::path(v) : o.Home / v).lexically_normal();
    // Home is already writable, so folders at or below it are not listed again.
    if (folder == o.Home || Below(folder, o.Home)) continue;
    // Both settings naming the same folder yield one entry: "../shared" twice with Home /srv/v
    // gives /srv/shared once.
    if (std::find(o.WritePaths.begin(), o.WritePaths.end(), folder) == o.WritePaths.end())
      o.WritePaths.push_back(folder);
  }
  return o;
}

}  // namespace velmora
