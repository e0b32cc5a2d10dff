// CreateVLDatabase (declared with the interface in vldatabase.h): the one place that knows every
// backend class.
#include "database/vldatabase.h"

#include "database/backends/vlado.h"
#include "database/backends/vlibx.h"
#include "database/backends/vlunidac.h"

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
