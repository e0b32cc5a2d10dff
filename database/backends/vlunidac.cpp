/*
 * Maps a configured provider name to connection settings and backend traits for the providers in
 * the provider table. SetDBParams builds the settings and switches the traits, so the current
 * statement is scanned again in that provider's dialect. NewConnection looks the provider up again
 * when connecting.
 */
#include "database/backends/vlunidac.h"

#include "common/error.h"
#include "database/drivers/providertable.h"

namespace velmora {

namespace {

TVLBackendTraits TraitsOf(const std::string& AProvider) {
  const TVLProviderEntry* e = FindProvider(AProvider);
  // Only InterBase gets retaining commit and rollback. An unknown provider gets a default dialect
  // here; its error comes later, from NewConnection.
  return {TVLParamFlavor::UniDAC, TVLPacketFlavor::UniDAC, /*Retaining=*/AProvider == "InterBase",
          e ? e->Dialect : TVLSQLDialect{}};
}

}  // namespace

TVLConnSettings BuildConnSettings(const TVLDBParam& AParam) {
  TVLConnSettings s;
  s.ProviderName = AParam.ProviderName;
  const std::string& p = AParam.ProviderName;
  if (p == "Oracle") {
    s.Options.push_back("Oracle.Direct=True");
    if (AParam.UseUnicode) s.Options.push_back("Oracle.UseUnicode=True");
    // Server "h", Port 1521 and Database "XE" give "h:1521:XE"; Oracle sets no separate port or
    // database.
    s.Server = AParam.Server + ":" + std::to_string(AParam.Port) + ":" + AParam.Database;
  } else if (p == "SQL Server") {
    // Port 1433 on server "h" gives "h,1433", with HasPort left unset.
    s.Server = AParam.Server + "," + std::to_string(AParam.Port);
    s.HasDatabase = true;
    s.Database = AParam.Database;
  } else {
    if (AParam.UseUnicode)
      s.Options.push_back(p + ".UseUnicode=True");
    else if (p == "InterBase")
      s.Options.push_back(p + ".Charset=KSC_5601");
    s.Server = AParam.Server;
    s.HasPort = true;
    s.Port = AParam.Port;
    s.HasDatabase = true;
    s.Database = AParam.Database;
  }
  s.UserName = AParam.UserName;
  s.Password = AParam.Password;
  return s;
}

TVLUniDAC::TVLUniDAC() : TVLProviderBackend(TraitsOf({})) {}

void TVLUniDAC::SetDBParams(const TVLDBParam& AParam) {
  TVLConnSettings s = BuildConnSettings(AParam);
  // Options from earlier calls are kept in front of the new ones, so repeated calls accumulate
  // options.
  s.Options.insert(s.Options.begin(), FSettings.Options.begin(), FSettings.Options.end());
  FSettings = std::move(s);
  SetTraits(TraitsOf(FSettings.ProviderName));
}

std::unique_ptr<TVLProvider> TVLUniDAC::NewConnection() {
  const TVLProviderEntry* e = FindProvider(FSettings.ProviderName);
  if (e == nullptr)
    throw TVLError("Unknown database provider \"" + FSettings.ProviderName +
                   "\": the providers are InterBase, MySQL, Oracle, PostgreSQL, SQL Server and "
                   "SQLite (exact spelling)");
  if (e->Create == nullptr)
    throw TVLError("The database provider \"" + FSettings.ProviderName +
                   "\" is not built yet in this version");
  return e->Create();
}

}  // namespace velmora
