/*
 * Checks a database name sent by a client against the configured database entry and turns it into
 * the Database value to use. ConfiguredFile reduces the configured text to a plain file path.
 * FileBesideDatabase resolves both paths to their real form and accepts only an existing regular
 * file that sits directly in the configured file's folder. ClientDatabase picks the rule by
 * provider name; for ADO it first asks the driver whether it works on files, then writes the name
 * into the connection string.
 */
#include "database/backends/clientdb.h"

#include <filesystem>
#include <system_error>

#include "common/asciicase.h"
#include "database/drivers/odbc/odbcprovider.h"

namespace velmora {

namespace {

namespace fs = std::filesystem;

// Returns the value of one hexadecimal digit in either case, or -1 for any other character, so
// callers test for >= 0 before decoding.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The file path of a configured database: the text itself, or the path part of a "file:" URI
// (authority, query and fragment removed, %HH decoded), as SQLite reads it.
std::string ConfiguredFile(std::string_view AConfigured) {
  if (!StartsWithNoCase(AConfigured, "file:")) return std::string(AConfigured);
  std::string_view rest = AConfigured.substr(5);
  // Query and fragment are cut first, so "file:/a/b.db?mode=ro" becomes "/a/b.db".
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.substr(0, 2) == "//") {
    const auto slash = rest.find('/', 2);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  std::string out;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Only a complete %HH triple is decoded: "a%2Fb" gives "a/b", while a trailing "%4" or "%zz"
    // is copied as it is.
    if (rest[i] == '%' && i + 2 < rest.size() && HexDigit(rest[i + 1]) >= 0 &&
        HexDigit(rest[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(rest[i + 1]) * 16 + HexDigit(rest[i + 2])));
      i += 2;
    } else {
      out.push_back(rest[i]);
    }
  }
  return out;
}

}  // namespace

bool FileBesideDatabase(std::string_view AConfigured, std::string_view ARequested,
                        std::string& APath, std::string& AWhy) {
  APath.clear();
  // A NUL byte is refused before any path work, because C file APIs would cut the name short at
  // it.
  if (ARequested.find('\0') != std::string_view::npos) {
    AWhy = "the name holds a NUL byte";
    return false;
  }
  if (StartsWithNoCase(ARequested, "file:")) {
    AWhy = "URIs are not accepted, only the name of a database file";
    return false;
  }
  const std::string configured = ConfiguredFile(AConfigured);
  // An empty name and ":memory:" have no folder to compare the request with.
  if (configured.empty() || configured == ":memory:" ||
      configured.find('\0') != std::string::npos) {
    AWhy = "the configured database is not a file";
    return false;
  }
  std::error_code ec;
  const fs::path folder = fs::canonical(fs::absolute(fs::path(configured), ec).parent_path(), ec);
  if (ec) {
    AWhy = "the folder of the configured database cannot be resolved: " + ec.message();
    return false;
  }
  fs::path requested(ARequested);
  // A relative name is taken from the configured file's folder, not from the working directory. An
  // absolute name stays as given, but it must still resolve into that folder.
  if (requested.is_relative()) requested = folder / requested;
  // canonical requires the file to exist and resolves links and "..". So "sub/../x.db", or a link
  // pointing elsewhere, is judged by where it really lands.
  const fs::path real = fs::canonical(requested, ec);
  if (ec) {
    AWhy = "no such file in the folder of the configured database (" + ec.message() + ")";
    return false;
  }
  // Only files directly in the folder pass; a file in a subfolder has another parent and is
  // refused.
  if (real.parent_path() != folder) {
    AWhy = "the file " + real.string() + " is not in the folder of the configured database";
    return false;
  }
  if (!fs::is_regular_file(real, ec)) {
    AWhy = "the name " + real.string() + " is not a regular file";
    return false;
  }
  APath = real.string();
  return true;
}

bool ClientDatabase(const TVLDBParam& AEntry, std::string_view ARequested, std::string& ADatabase,
                    std::string& AWhy) {
  ADatabase.clear();
  if (AEntry.ProviderName == "SQLite")
    return FileBesideDatabase(AEntry.Database, ARequested, ADatabase, AWhy);
  // Providers other than SQLite and ADO take the requested name unchanged, with no check.
  if (AEntry.ProviderName != "ADO") {
    ADatabase = std::string(ARequested);
    return true;
  }
  // These characters delimit or quote attributes in an ODBC connection string, so they are refused
  // before the name is spliced in.
  for (char c : ARequested) {
    if (c == ';' || c == '=' || c == '{' || c == '}') {
      AWhy = "only a plain database name is accepted (no \";\", \"=\", \"{\" or \"}\")";
      return false;
    }
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      AWhy = "the name holds a control character";
      return false;
    }
  }
  // Whether the name is a file or a database on a server is the driver's own answer, never a
  // guess from how the connection string names the driver.
  const TVLOdbcDatabaseInfo info = ProbeOdbcDatabase(AEntry.Database);
  // For a file-based driver the name must pass the SQLite rule against the driver's own database
  // file, and name becomes that file's real path.
  std::string name(ARequested);
  if (info.FileBased) {
    if (!FileBesideDatabase(info.DatabaseName, ARequested, name, AWhy)) return false;
  }
  ADatabase =
      SetOdbcAttribute(AEntry.Database, {"Database", "DB", "DBQ", "DBNAME"}, "Database", name);
  if (info.FileBased) ADatabase = SetOdbcAttribute(ADatabase, {"NoCreat"}, "NoCreat", "1");
  return true;
}

}  // namespace velmora
