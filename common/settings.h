// Section Setup of the settings file: the one table of its keys. The service's loader takes its
// defaults from here, velmora3-admin its key list, checks and help text, and the manager's model
// its defaults, save order and save rules. A new setting is one row of kSetupKeys.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/codepage.h"
#include "common/wire.h"

namespace velmora {

inline constexpr char kSettingsFileName[] = "Velmora3.ini";
inline constexpr char kConnListFileName[] = "Velmora3.dat";
inline constexpr char kSetupSection[] = "Setup";

inline std::filesystem::path SettingsFileIn(const std::filesystem::path& AHome) {
  return AHome / kSettingsFileName;
}
inline std::filesystem::path ConnListFileIn(const std::filesystem::path& AHome) {
  return AHome / kConnListFileName;
}

// What a key holds; velmora3-admin checks values by it.
enum class TVLSettingKind : std::uint8_t {
  Text,
  Integer,          // decimal, "0x"/"$" hexadecimal (see ParseIniInteger)
  Port,             // an integer; the service starts only with 1 to 65535
  PositiveInteger,  // an integer; 0 or less gives the default
  Boolean,          // an integer; not 0 is on
  Folder,           // empty: <home>/Files/; relative: below the home folder
  CodePage,         // an iconv name; empty gives the default
  Password,         // the manager password, scrambled; never read by the service
};

// How the manager's save writes a key.
enum class TVLManagerWrite : std::uint8_t {
  Never,          // left as the file holds it (set by hand or by its own command)
  Always,         // the model's value
  OnlyWhenOn,     // "1" when on; deleted when off
  OnlyWhenOff,    // "0" when off; deleted when on
  UnlessDefault,  // the model's value when it differs from the default; deleted otherwise
};

struct TVLSetting {
  std::string_view Key;
  TVLSettingKind Kind;
  std::int32_t Number;    // the service's default of the integer kinds (Boolean: 0 or 1)
  std::string_view Text;  // the service's default of the text kinds
  TVLManagerWrite Manager;
  std::string_view Description;  // one line for velmora3-admin's help

  constexpr bool Numeric() const {
    return Kind == TVLSettingKind::Integer || Kind == TVLSettingKind::Port ||
           Kind == TVLSettingKind::PositiveInteger || Kind == TVLSettingKind::Boolean;
  }
  // The default as the file would hold it ("" for a folder: the home folder's Files/).
  std::string DefaultText() const { return Numeric() ? std::to_string(Number) : std::string(Text); }
};

// In the manager's save order (its keys first).
inline constexpr TVLSetting kSetupKeys[] = {
    {"Default", TVLSettingKind::Text, 0, "", TVLManagerWrite::Always,
     "connection ID of the default connection (none matching: the first row)"},
    {"Port", TVLSettingKind::Port, kDefaultPort, "", TVLManagerWrite::Always,
     "TCP port the service listens on, 1 to 65535"},
    {"MaxConn", TVLSettingKind::Integer, 300, "", TVLManagerWrite::Always,
     "most clients connected at once; 0 or less: no limit"},
    {"KillTime", TVLSettingKind::Integer, 10, "", TVLManagerWrite::Always,
     "idle minutes after which a client is disconnected"},
    {"PublicFolder", TVLSettingKind::Folder, 0, "", TVLManagerWrite::Always,
     "folder of file transfers without login (empty: <home>/Files/)"},
    {"PrivateFolder", TVLSettingKind::Folder, 0, "", TVLManagerWrite::Always,
     "folder of file transfers after login (empty: <home>/Files/)"},
    {"MultiAccess", TVLSettingKind::Boolean, 1, "", TVLManagerWrite::Always,
     "1: a user may log in from several clients; 0: a new login locks out the older one"},
    {"TestMode", TVLSettingKind::Boolean, 0, "", TVLManagerWrite::OnlyWhenOn,
     "1: the log also records request lengths, statements and parameters"},
    {"TestMode_CMD", TVLSettingKind::Boolean, 0, "", TVLManagerWrite::Never,
     "1 (with TestMode): the log also records every command letter"},
    {"LoginCheck", TVLSettingKind::Boolean, 1, "", TVLManagerWrite::OnlyWhenOff,
     "1: the database commands need a login first"},
    {"TLSPort", TVLSettingKind::Integer, 0, "", TVLManagerWrite::UnlessDefault,
     "TCP port of the TLS listener, 1 to 65535; 0: no TLS"},
    {"TLSCertFile", TVLSettingKind::Text, 0, "", TVLManagerWrite::UnlessDefault,
     "PEM certificate of the TLS listener, then its chain (relative: below the home folder)"},
    {"TLSKeyFile", TVLSettingKind::Text, 0, "", TVLManagerWrite::UnlessDefault,
     "PEM private key of TLSCertFile (relative: below the home folder)"},
    {"TLSCAFile", TVLSettingKind::Text, 0, "", TVLManagerWrite::UnlessDefault,
     "PEM CA certificates client certificates must chain to (relative: below the home folder)"},
    {"TLSClientCert", TVLSettingKind::Text, 0, "none", TVLManagerWrite::UnlessDefault,
     "client certificates on the TLS port: none, optional or require (needs TLSCAFile)"},
    {"PlainAllow", TVLSettingKind::Text, 0, "", TVLManagerWrite::UnlessDefault,
     "addresses or CIDR ranges let in on the plain port, comma-separated; empty: everyone"},
    {"LoginFailLimit", TVLSettingKind::Integer, 20, "", TVLManagerWrite::UnlessDefault,
     "failed logins from one address within a minute that start a pause; 0: no limit"},
    {"LoginFailPause", TVLSettingKind::Integer, 60, "", TVLManagerWrite::UnlessDefault,
     "seconds logins from that address are then refused; 0: no pause"},
    {"CodePage", TVLSettingKind::CodePage, 0, kDefaultCodePage, TVLManagerWrite::Never,
     "iconv name of the 8-bit code page of the log, the connection list and 8-bit text"},
    {"MaxFrameSize", TVLSettingKind::PositiveInteger, 256 * 1024 * 1024, "", TVLManagerWrite::Never,
     "largest request length in bytes the service accepts"},
    {"MetricsPort", TVLSettingKind::Integer, 0, "", TVLManagerWrite::Never,
     "TCP port of the HTTP status endpoint (/metrics, /health/*), 1 to 65535; 0: off"},
    {"MetricsAddress", TVLSettingKind::Text, 0, "127.0.0.1", TVLManagerWrite::Never,
     "address the HTTP status endpoint binds to (empty: 127.0.0.1)"},
    {"DrainTime", TVLSettingKind::Integer, 0, "", TVLManagerWrite::Never,
     "seconds a stop waits for running commands to finish; 0: stop at once"},
    {"ReadyCheckConnect", TVLSettingKind::Boolean, 0, "", TVLManagerWrite::Never,
     "1: /health/ready also needs the default connection to connect (checked every 5 s)"},
    // Resource limits (docs/reliability.md).
    {"MaxMemory", TVLSettingKind::Integer, 0, "", TVLManagerWrite::Never,
     "MiB the buffers of all requests and replies may hold; 0: a quarter of the RAM"},
    {"SendTimeOut", TVLSettingKind::Integer, 60, "", TVLManagerWrite::Never,
     "seconds a reply may wait for the client to read; then the connection closes; 0: no limit"},
    {"QueryTimeOut", TVLSettingKind::Integer, 0, "", TVLManagerWrite::Never,
     "seconds a statement may run before it is cancelled; 0: no limit"},
    {"MaxConnPerIP", TVLSettingKind::Integer, 0, "", TVLManagerWrite::Never,
     "most clients connected at once from one address; 0 or less: no limit"},
    // Connection pools (connections with PoolSize > 0; docs/database.md).
    {"PoolWait", TVLSettingKind::Integer, 10, "", TVLManagerWrite::Never,
     "seconds a command waits for a free pooled database connection; 0: no waiting"},
    {"PoolIdle", TVLSettingKind::Integer, 60, "", TVLManagerWrite::Never,
     "seconds after which an unused pooled database connection is closed; 0: kept open"},
    // Scale-out (docs/cluster.md): several nodes share one client list, lock-out and login
    // throttle through Redis. Without ClusterRedis a node runs alone.
    {"ClusterRedis", TVLSettingKind::Text, 0, "", TVLManagerWrite::Never,
     "host:port of the Redis server the nodes of a cluster share; empty: a single node"},
    {"ClusterPassword", TVLSettingKind::Text, 0, "", TVLManagerWrite::Never,
     "password of ClusterRedis (AUTH); empty: none"},
    {"NodeName", TVLSettingKind::Text, 0, "", TVLManagerWrite::Never,
     "this node's name in the cluster, unique per node (empty: host name:port)"},
    {"ClusterTTL", TVLSettingKind::PositiveInteger, 10, "", TVLManagerWrite::Never,
     "seconds after which a node that stopped answering leaves the cluster's client list"},
    {"ClusterTimeOut", TVLSettingKind::PositiveInteger, 200, "", TVLManagerWrite::Never,
     "milliseconds a request waits for Redis at most; then the node works alone"},
    {"Manager", TVLSettingKind::Password, 0, "", TVLManagerWrite::Never,
     "the manager password, scrambled (velmora3-admin password set)"},
};

// A file setting (TLSCertFile, ...) as the service takes it: "" stays "", a relative value is
// taken below AHome (which ends in "/").
std::string ResolveSetupFile(std::string_view AStored, const std::string& AHome);

// The row of AKey, exact spelling; a name the table lacks does not compile.
consteval const TVLSetting& SetupKey(std::string_view AKey) {
  for (const TVLSetting& s : kSetupKeys)
    if (s.Key == AKey) return s;
  throw "not a key of section Setup";
}

// Case-insensitive lookup, as the settings file compares key names; nullptr for an unknown key.
const TVLSetting* FindSetupKey(std::string_view AKey) noexcept;

// A PublicFolder or PrivateFolder value as the service takes it: empty means AHome + "Files/",
// a relative value is taken below AHome (never the working directory), and a missing trailing
// "/" is added. AHome ends in "/".
std::string ResolveSetupFolder(std::string_view AStored, const std::string& AHome);

}  // namespace velmora
