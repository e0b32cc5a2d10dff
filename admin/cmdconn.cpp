// conn list | add | set | remove: the connection list.
#include <ostream>
#include <vector>

#include "admin/commands.h"
#include "common/error.h"
#include "common/inifile.h"
#include "common/mgrconfig.h"
#include "control/adminquery.h"

namespace velmora {
namespace {

// Turns a failed load into an error, so no command saves over a file it could not read.
TVLConnTable LoadTable(const TAdminContext& ACtx) {
  TVLConnTable table;
  table.Load(ACtx.DatFile());
  if (table.LoadFailed())
    throw TVLError("Cannot read the connection list: " + table.LoadError() +
                   "\nThe file is left as it is; move it away to start a new list.");
  return table;
}

// 0 is accepted here, unlike service start, which needs 1 to 65535; a text ParseIniInteger
// rejects, or a value outside the range, throws before anything is saved.
std::int32_t ParsePort(const std::string& AText) {
  std::int32_t v = 0;
  if (!ParseIniInteger(AText, v) || v < 0 || v > 65535)
    throw TVLError("--port must be an integer from 0 to 65535, not '" + AText + "'");
  return v;
}

// 0 means no pool, one database connection per session; the upper bound is kMaxPoolSize.
std::int32_t ParsePoolSize(const std::string& AText) {
  std::int32_t v = 0;
  if (!ParseIniInteger(AText, v) || v < 0 || v > kMaxPoolSize)
    throw TVLError("--pool-size must be an integer from 0 (no pool) to " +
                   std::to_string(kMaxPoolSize) + ", not '" + AText + "'");
  return v;
}

// Only the exact texts 0 and 1 are accepted; "true" or "01" throw.
bool ParseUnicode(const std::string& AText) {
  if (AText != "0" && AText != "1") throw TVLError("--unicode must be 0 or 1, not '" + AText + "'");
  return AText == "1";
}

// Copies only the options that were given, parsing the numeric and Unicode fields on the way; a
// parse error throws midway and leaves the row partly changed, but callers save only after this
// returns.
void ApplyOptions(TVLDBParam& ARow, const TConnOptions& o) {
  if (o.Id) ARow.ConnectionID = *o.Id;
  if (o.Provider) ARow.ProviderName = *o.Provider;
  if (o.Server) ARow.Server = *o.Server;
  if (o.Port) ARow.Port = ParsePort(*o.Port);
  if (o.Database) ARow.Database = *o.Database;
  if (o.User) ARow.UserName = *o.User;
  if (o.Password) ARow.Password = *o.Password;
  if (o.Unicode) ARow.UseUnicode = ParseUnicode(*o.Unicode);
  if (o.LoginSQL) ARow.LoginSQL = *o.LoginSQL;
  if (o.VerSQL) ARow.VerSQL = *o.VerSQL;
  if (o.PoolSize) ARow.PoolSize = ParsePoolSize(*o.PoolSize);
}

// The one row with AConnID; an absent or repeated ID is refused (rows are addressed by ID here).
std::size_t RowOf(const TVLConnTable& ATable, const std::string& AConnID) {
  // Find yields the indices of all rows with that ID; requiring exactly one keeps set, remove and
  // test from acting on an arbitrary row when IDs repeat.
  const auto found = ATable.Find(AConnID);
  if (found.empty()) throw TVLError("No connection has the ID '" + AConnID + "'");
  if (found.size() > 1)
    throw TVLError(std::to_string(found.size()) + " connections have the ID '" + AConnID +
                   "'; edit them with the manager");
  return found.front();
}

// Terminal columns of UTF-8 text: East Asian wide characters take two.
std::size_t DisplayWidth(std::string_view s) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The sequence length comes from the lead byte alone; continuation bytes are not checked, and
    // a sequence cut short at the end of the text is shortened to the bytes left.
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + len > s.size()) len = s.size() - i;
    // For example 中 is E4 B8 AD: len is 3, the lead gives 0xE4 & 0x0F = 4, and the two
    // continuation bytes shift in to 0x4E2D, which lies in the 0x2E80 to 0xA4CF range and counts
    // as 2 columns.
    char32_t cp = len == 1 ? b : (b & (0x3F >> (len - 1)));
    for (std::size_t k = 1; k < len; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                      (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6);
    w += wide ? 2 : 1;
    i += len;
  }
  return w;
}

}  // namespace

int CmdConnList(TAdminContext& ACtx, bool AVerbose, bool AShowPasswords) {
  // An empty password is shown empty even when masked, so a row without a password can be told
  // from one that has one.
  const auto password = [AShowPasswords](const std::string& APassword) {
    return AShowPasswords || APassword.empty() ? APassword : std::string("***");
  };
  const TVLConnTable table = LoadTable(ACtx);
  const TVLConnRows& rows = table.Rows();
  if (AVerbose) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const TVLDBParam& r = rows[i];
      // Rows are separated by a blank line: every row but the first starts with an extra newline.
      ACtx.Out << (i ? "\n" : "") << "ConnID:       " << r.ConnectionID << "\n"
               << "ProviderName: " << r.ProviderName << "\nServer:       " << r.Server
               << "\nPort:         " << r.Port << "\nDatabase:     " << r.Database
               << "\nUserName:     " << r.UserName << "\nPassword:     " << password(r.Password)
               << "\nUseUnicode:   " << (r.UseUnicode ? 1 : 0) << "\nLoginSQL:     " << r.LoginSQL
               << "\nVerSQL:       " << r.VerSQL << "\nPoolSize:     " << r.PoolSize << "\n";
    }
    return kExitOk;
  }
  // The manager's grid columns.
  std::vector<std::vector<std::string>> cells;
  cells.push_back({"ConnID", "ProviderName", "Server", "Port", "Database", "UserName", "Password",
                   "Unicode", "PoolSize"});
  for (const auto& r : rows)
    cells.push_back({r.ConnectionID, r.ProviderName, r.Server, std::to_string(r.Port), r.Database,
                     r.UserName, password(r.Password), r.UseUnicode ? "1" : "0",
                     std::to_string(r.PoolSize)});
  // Each column is as wide as its widest header or cell, measured in terminal columns so that wide
  // characters line up.
  std::vector<std::size_t> width(cells.front().size(), 0);
  for (const auto& line : cells)
    for (std::size_t c = 0; c < line.size(); ++c)
      width[c] = std::max(width[c], DisplayWidth(line[c]));
  for (const auto& line : cells) {
    std::string out;
    for (std::size_t c = 0; c < line.size(); ++c) {
      out += line[c];
      // Each cell but the last is padded to its column width plus two spaces; for example, a
      // column of width 8 holding a 3-column cell adds 7 spaces.
      if (c + 1 < line.size()) out += std::string(width[c] - DisplayWidth(line[c]) + 2, ' ');
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    ACtx.Out << out << "\n";
  }
  return kExitOk;
}

int CmdConnAdd(TAdminContext& ACtx, const TConnOptions& AOptions) {
  // The code page must be usable before any texts of the new row are stored.
  ACtx.RequireCodePage();
  TVLConnTable table = LoadTable(ACtx);
  TVLDBParam row = TVLConnTable::NewRow();
  ApplyOptions(row, AOptions);
  // The duplicate check runs after the options are applied, on the ID the new row actually gets.
  if (!table.Find(row.ConnectionID).empty())
    throw TVLError("A connection with the ID '" + row.ConnectionID + "' already exists");
  table.Add(row);
  table.Save(ACtx.DatFile());
  return kExitOk;
}

int CmdConnSet(TAdminContext& ACtx, const std::string& AConnID, const TConnOptions& AOptions) {
  ACtx.RequireCodePage();
  // Refused before loading, so a call without field options never rewrites the file.
  if (!AOptions.Any()) throw TVLError("Nothing to change: give at least one field option");
  TVLConnTable table = LoadTable(ACtx);
  const std::size_t at = RowOf(table, AConnID);
  TVLDBParam row = table.Rows()[at];
  ApplyOptions(row, AOptions);
  // Only a changed ID is checked, since the row's own unchanged ID would always match itself.
  if (row.ConnectionID != AConnID && !table.Find(row.ConnectionID).empty())
    throw TVLError("A connection with the ID '" + row.ConnectionID + "' already exists");
  table.Update(at, row);
  table.Save(ACtx.DatFile());
  return kExitOk;
}

int CmdConnRemove(TAdminContext& ACtx, const std::string& AConnID) {
  TVLConnTable table = LoadTable(ACtx);
  table.Remove(RowOf(table, AConnID));
  table.Save(ACtx.DatFile());
  // The Default key is read after saving and only reported; it keeps naming the removed ID.
  const TVLIniFile ini(ACtx.IniFile());
  if (ini.ReadString(kSetupSection, "Default", "") == AConnID)
    ACtx.Err << "note: '" << AConnID << "' was the default connection (key Default)\n";
  return kExitOk;
}

}  // namespace velmora

namespace velmora {

int CmdConnTest(TAdminContext& ACtx, const std::string& AConnID) {
  const TVLConnTable table = LoadTable(ACtx);
  const TVLDBParam& row = table.Rows()[RowOf(table, AConnID)];
  // TestConnection returns an empty string on success and the reason otherwise; the row is used as
  // loaded, and nothing is written back.
  const std::string error = TestConnection(row);
  if (!error.empty()) throw TVLError("Connection '" + AConnID + "' failed: " + error);
  ACtx.Out << "OK: connection '" << AConnID << "' (" << row.ProviderName << ") connected\n";
  return kExitOk;
}

}  // namespace velmora
