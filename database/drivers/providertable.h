// The provider table of TVLUniDAC: the provider names, each with its placeholder dialect and the
// driver that serves it.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "database/paramscan.h"
#include "database/provider/provider.h"

namespace velmora {

// One row of the provider table.
struct TVLProviderEntry {
  std::string_view Name;
  TVLSQLDialect Dialect;
  // Creates an unconnected provider; null while the provider is not built yet.
  std::unique_ptr<TVLProvider> (*Create)();
};

// The provider table: exactly the six names, compared exactly and case-sensitively.
std::span<const TVLProviderEntry> ProviderTable();
const TVLProviderEntry* FindProvider(std::string_view AName);

}  // namespace velmora
