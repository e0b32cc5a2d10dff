// The database name a client may give with the select-connection command in place of the
// configured one. The command needs no login, so the name is untrusted text:
// - "SQLite": only an existing regular file in the folder of the configured database file, by
//   plain name or by a path that resolves there (symbolic links followed); URIs are refused. The
//   result is the file's real absolute path, which the provider opens without creating anything.
// - "ADO": only a plain database name (no ";", "=", "{", "}", no control characters). It replaces
//   the database attribute of the configured connection string; the rest of the string stays.
//   When the configured driver works on files (asked from the driver itself, by connecting once
//   with the configured string), the name must follow the "SQLite" rule, and the string also
//   gets the driver's no-create option.
// - Every other provider: the name replaces the configured database as it is.
//
// Thread: any; the ADO case opens and closes one ODBC connection of its own.
#pragma once

#include <string>
#include <string_view>

#include "common/dbparam.h"

namespace velmora {

// True with ADatabase set to what the record's Database becomes; false with AWhy (English, for
// the log) when the name is refused. Raises TVLError when the ADO probe connection fails (the
// driver's message and number).
bool ClientDatabase(const TVLDBParam& AEntry, std::string_view ARequested, std::string& ADatabase,
                    std::string& AWhy);

// The "SQLite" rule on its own: ARequested names an existing regular file whose real path lies
// directly in the folder of AConfigured (a path or a "file:" URI of the configured database).
// APath gets that real path. False with AWhy otherwise.
bool FileBesideDatabase(std::string_view AConfigured, std::string_view ARequested,
                        std::string& APath, std::string& AWhy);

}  // namespace velmora
