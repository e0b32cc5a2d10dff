// TVLUniDAC: the backend for every ProviderName other than "ADO" and "IBX". It passes the
// provider name on to our universal data-access layer, which picks the provider from its table
// at Connect (an unknown name fails there, naming the provider).
#pragma once

#include <memory>
#include <vector>

#include "database/backends/providerbackend.h"
#include "database/provider/provider.h"

namespace velmora {

// The settings SetDBParams builds: server text, port, database and option strings by provider
// name ("Oracle": "Oracle.Direct=True" [+ "Oracle.UseUnicode=True"], server "H:port:D", no port
// and database; "SQL Server": server "H,port", database, no options; any other name: server,
// port, database, "<name>.UseUnicode=True" with UseUnicode, else "InterBase.Charset=KSC_5601" for
// "InterBase" only). Comparisons are exact and case-sensitive.
TVLConnSettings BuildConnSettings(const TVLDBParam& AParam);

class TVLUniDAC : public TVLProviderBackend {
 public:
  TVLUniDAC();

  // Runs once per object: a second call adds its option strings to the first's. The placeholder
  // dialect and the retaining commit ("InterBase") follow the provider name.
  void SetDBParams(const TVLDBParam& AParam) override;

  const TVLConnSettings& Settings() const noexcept { return FSettings; }

 protected:
  // The provider of FSettings.ProviderName from the provider table; an unknown name, or one
  // whose provider is not built, raises TVLError naming it.
  std::unique_ptr<TVLProvider> NewConnection() override;
  TVLConnSettings ConnectionSettings() const override { return FSettings; }

 private:
  TVLConnSettings FSettings;
};

}  // namespace velmora
