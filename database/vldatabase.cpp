/*
 * Creates the session's database object for the provider name and passes the record to its
 * SetDBParams before returning it unconnected.
 */
#include "database/vldatabase.h"

#include "database/ado/vlado.h"
#include "database/ibx/vlibx.h"
#include "database/unidac/vlunidac.h"

namespace velmora {

std::unique_ptr<TVLDatabase> CreateVLDatabase(const TVLDBParam& AParam) {
  std::unique_ptr<TVLDatabase> db;
  if (AParam.ProviderName == "ADO")
    db = std::make_unique<TVLADO>();
  else if (AParam.ProviderName == "IBX")
    db = std::make_unique<TVLIBX>();
  else
    db = std::make_unique<TVLUniDAC>();
  db->SetDBParams(AParam);
  return db;
}

}  // namespace velmora
