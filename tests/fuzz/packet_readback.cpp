// Compiled with the client's packet reader under a namespace of its own (see CMakeLists.txt):
// "velmora" here names that namespace.
#include "packet_readback.h"

#include "client/packet.h"
#include "common/error.h"

std::string ReadBackPacket(std::string_view AXml, std::vector<std::string>& ANames,
                           std::vector<std::vector<std::optional<std::string>>>& ARows) {
  try {
    const velmora::TVLDataPacket p = velmora::ParseDataPacket(AXml);
    for (const auto& c : p.Columns) ANames.push_back(c.Name);
    for (const auto& r : p.Rows) ARows.emplace_back(r.begin(), r.end());
    return {};
  } catch (const velmora::TVLError& e) {
    return e.what();
  }
}
