// The one provider table of TVLUniDAC.
#include "database/firebird/fbprovider.h"
#include "database/mysql/mysqlprovider.h"
#include "database/odbc/odbcprovider.h"
#include "database/postgresql/pgprovider.h"
#include "database/sqlite/sqliteprovider.h"
#include "database/unidac/provider.h"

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

const TVLProviderEntry kProviders[] = {
    {"InterBase", kInterBase, &NewInterBaseProvider},
    {"MySQL", kMySQL, &NewMySQLProvider},
    {"Oracle", kOracle, &NewOracleProvider},
    {"PostgreSQL", kPostgreSQL, &NewPostgreSQLProvider},
    {"SQL Server", kSQLServer, &NewSQLServerProvider},
    {"SQLite", kSQLite, &NewSQLiteProvider},
};

}  // namespace

std::string TVLConnSettings::Option(std::string_view AName) const {
  const std::string prefix = ProviderName + "." + std::string(AName) + "=";
  std::string value;
  for (const auto& o : Options)
    if (o.compare(0, prefix.size(), prefix) == 0) value = o.substr(prefix.size());
  return value;
}

std::span<const TVLProviderEntry> ProviderTable() {
  return kProviders;
}

const TVLProviderEntry* FindProvider(std::string_view AName) {
  for (const auto& e : kProviders)
    if (e.Name == AName) return &e;
  return nullptr;
}

}  // namespace velmora
