/*
 * Maps each provider name to its SQL dialect and its factory function in one fixed table of six
 * rows. ProviderTable hands out the whole table, and FindProvider looks one row up by name. The
 * dialects set only the fields after the placeholder style that each server needs; every field not
 * passed stays at its default.
 */
#include "database/drivers/providertable.h"

#include "database/drivers/firebird/fbprovider.h"
#include "database/drivers/mysql/mysqlprovider.h"
#include "database/drivers/odbc/odbcprovider.h"
#include "database/drivers/postgresql/pgprovider.h"
#include "database/drivers/sqlite/sqliteprovider.h"

namespace velmora {

namespace {

constexpr TVLSQLDialect kInterBase{TVLPlaceholderStyle::Question};
constexpr TVLSQLDialect kMySQL{TVLPlaceholderStyle::Question, /*BackslashEscapes=*/true,
                               /*BacktickIdentifiers=*/true, false, /*HashComments=*/true};
constexpr TVLSQLDialect kOracle{TVLPlaceholderStyle::Question};
constexpr TVLSQLDialect kPostgreSQL{TVLPlaceholderStyle::DollarNumbered,
                                    false,
                                    false,
                                    false,
                                    false,
                                    /*DollarQuotes=*/true,
                                    /*EscapeStrings=*/true};
constexpr TVLSQLDialect kSQLServer{TVLPlaceholderStyle::Question, false, false,
                                   /*BracketIdentifiers=*/true};
constexpr TVLSQLDialect kSQLite{TVLPlaceholderStyle::QuestionNumbered, false,
                                /*BacktickIdentifiers=*/true, /*BracketIdentifiers=*/true};

// FindProvider returns the first row whose name matches, so a repeated name here would hide every
// later row with that name.
const TVLProviderEntry kProviders[] = {
    {"InterBase", kInterBase, &NewInterBaseProvider},
    {"MySQL", kMySQL, &NewMySQLProvider},
    {"Oracle", kOracle, &NewOracleProvider},
    {"PostgreSQL", kPostgreSQL, &NewPostgreSQLProvider},
    {"SQL Server", kSQLServer, &NewSQLServerProvider},
    {"SQLite", kSQLite, &NewSQLiteProvider},
};

}  // namespace

std::span<const TVLProviderEntry> ProviderTable() {
  return kProviders;
}

// Scans the rows in order and compares names exactly and case-sensitively, so "sqlite" finds no
// row while "SQLite" does.
const TVLProviderEntry* FindProvider(std::string_view AName) {
  for (const auto& e : kProviders)
    if (e.Name == AName) return &e;
  // An unknown name gives null, which the caller must check.
  return nullptr;
}

}  // namespace velmora
