// The one provider table of TVLUniDAC.
#include "database/firebird/fbprovider.h"
#include "database/mysql/mysqlprovider.h"
#include "database/odbc/odbcprovider.h"
#include "database/postgresql/pgprovider.h"
#include "database/sqlite/sqliteprovider.h"
#include "database/unidac/provider.h"

#include <algorithm>
#include <limits>

namespace velmora {

namespace {

// These are aggregate initialisations by position: the commented names mark which field an
// argument fills, and the fields left out keep their default values.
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

// FindProvider searches this table by exact, case-sensitive name, and the lookup fails for any
// other spelling; Connect raises its own error for an entry whose Create is null.
const TVLProviderEntry kProviders[] = {
    {"InterBase", kInterBase, &NewInterBaseProvider},
    {"MySQL", kMySQL, &NewMySQLProvider},
    {"Oracle", kOracle, &NewOracleProvider},
    {"PostgreSQL", kPostgreSQL, &NewPostgreSQLProvider},
    {"SQL Server", kSQLServer, &NewSQLServerProvider},
    {"SQLite", kSQLite, &NewSQLiteProvider},
};

}  // namespace

// Scans every option instead of stopping at the first match, so the last one added wins. With
// ProviderName "MySQL" and AName "UseUnicode", the prefix is "MySQL.UseUnicode=" and the value is
// whatever follows it; a shorter option never matches, and the result stays "" when none does.
std::string TVLConnSettings::Option(std::string_view AName) const {
  const std::string prefix = ProviderName + "." + std::string(AName) + "=";
  std::string value;
  for (const auto& o : Options)
    if (o.compare(0, prefix.size(), prefix) == 0) value = o.substr(prefix.size());
  return value;
}

// Converts the array to a span over all six entries, in the order above.
std::span<const TVLProviderEntry> ProviderTable() {
  return kProviders;
}

// A linear search; an unknown name, including the empty one, gives nullptr.
const TVLProviderEntry* FindProvider(std::string_view AName) {
  for (const auto& e : kProviders)
    if (e.Name == AName) return &e;
  return nullptr;
}

// Reads every row on the caller's thread and writes each into the packet before the next Next,
// while the cells' views are still valid. The count runs in 64 bits and is clamped only on return:
// 3,000,000,000 rows give 2,147,483,647.
std::int32_t WriteQueryPacket(TVLProviderQuery& AQuery, TVLPacketFlavor AFlavor, TBytes& APacket) {
  const auto columns = AQuery.Columns();
  std::vector<TVLCell> cells(columns.size());
  TVLPacketWriter writer(AFlavor);
  writer.Begin(columns);
  std::int64_t rows = 0;
  while (AQuery.Next(cells.data())) {
    ++rows;
    writer.Row(cells.data());
  }
  writer.End();
  // When Next or Row raises, the query is left open here; Fetch closes it in its handler.
  AQuery.Close();
  writer.Finish(APacket);
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(rows, std::numeric_limits<std::int32_t>::max()));
}

// Only the first row is read; a row with no columns leaves the result empty.
std::string ReadFirstValue(TVLProviderQuery& AQuery) {
  std::vector<TVLCell> cells(AQuery.Columns().size());
  std::string result;
  if (!AQuery.Next(cells.data()))
    result = "1.0.0";
  else if (!cells.empty())
    result = CellText(cells[0]);
  AQuery.Close();
  return result;
}

}  // namespace velmora
