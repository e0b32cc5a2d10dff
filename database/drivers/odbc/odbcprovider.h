// ODBC connections through unixODBC: the "SQL Server" (FreeTDS driver) and "Oracle" (an Oracle
// ODBC driver, when the host has one) providers of TVLUniDAC, and the connection under TVLADO.
//
// Text crosses ODBC as UTF-16 (the wide calls) and is UTF-8 on our side. Errors carry the driver's
// diagnostic text (all records, one per line) and the native error number of the first record.
// Column kinds by ODBC SQL type: docs/database.md.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "database/provider/provider.h"

namespace velmora {

// "SQL Server": server text "H,port" (or "H" alone: port 1433), database, user and password, over
// the unixODBC driver "FreeTDS" (TDS 7.4, UTF-8 client character set).
std::unique_ptr<TVLProvider> NewSQLServerProvider();

// "Oracle": server text "H:port:D" over the first unixODBC driver whose name contains "Oracle";
// Connect fails naming the missing driver when there is none.
std::unique_ptr<TVLProvider> NewOracleProvider();

// The TVLADO connection: AConnectionString is handed to the driver manager as it is; statements
// are executed directly, without a prepare step. The settings passed to Connect are not used.
std::unique_ptr<TVLProvider> NewADOConnection(const std::string& AConnectionString);

// The ODBC connection strings the two providers build (exposed for tests).
std::string SQLServerConnectionString(const TVLConnSettings& ASettings);
std::string OracleConnectionString(const TVLConnSettings& ASettings, std::string_view ADriver);

// What a connected ODBC driver reports about its database.
struct TVLOdbcDatabaseInfo {
  std::string DbmsName;      // SQL_DBMS_NAME: "SQLite", "PostgreSQL", "MariaDB" ...
  std::string DatabaseName;  // SQL_DATABASE_NAME: the current database; a file-based driver's file
  // The driver works on database files (SQL_FILE_USAGE says so, or the DBMS is SQLite, whose
  // driver reports no file usage): a database name is a path there.
  bool FileBased = false;
};

// Connects with AConnectionString (no prompt), asks the driver, disconnects. Raises TVLError
// with the driver's diagnostics when the connection fails. Any thread; one connection of its own.
TVLOdbcDatabaseInfo ProbeOdbcDatabase(const std::string& AConnectionString);

// AConnectionString with its attribute AKeys (any of the keys, ASCII letter case ignored) set to
// AValue: the first pair with one of the keys gets the new value (keeping its key), later ones
// are dropped; with none, AKey=AValue is appended. Pairs are separated by ";"; a value in braces
// may hold ";" ("}}" stands for "}"). Other pairs are kept as written.
std::string SetOdbcAttribute(std::string_view AConnectionString,
                             std::initializer_list<std::string_view> AKeys, std::string_view AKey,
                             std::string_view AValue);

// One "key=value;" pair, with the value in braces when it holds ";", "{", "}" or blanks at its
// ends ("}" doubled inside).
std::string OdbcAttribute(std::string_view AKey, std::string_view AValue);

}  // namespace velmora
