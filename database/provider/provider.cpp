#include "database/provider/provider.h"

#include <algorithm>
#include <limits>

namespace velmora {

std::string TVLConnSettings::Option(std::string_view AName) const {
  const std::string prefix = ProviderName + "." + std::string(AName) + "=";
  std::string value;
  for (const auto& o : Options)
    if (o.compare(0, prefix.size(), prefix) == 0) value = o.substr(prefix.size());
  return value;
}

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
  AQuery.Close();
  writer.Finish(APacket);
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(rows, std::numeric_limits<std::int32_t>::max()));
}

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
