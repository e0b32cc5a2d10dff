/*
 * Implements the two blocking admin queries. The client list comes over the service's own protocol
 * on the loopback address and becomes text rows. A connection row is tested by opening and closing
 * a backend session, with every failure returned as text rather than raised.
 */
#include "control/adminquery.h"

#include "client/client.h"
#include "client/format.h"
#include "client/packet.h"
#include "common/error.h"
#include "database/vldatabase.h"

namespace velmora {

std::vector<TVLClientRow> QueryConnectedClients(int APort, int ATimeoutMs) {
  TVLClient client;
  TVLClientOptions options;
  options.Host = "127.0.0.1";
  options.Port = APort;
  options.ConnectTimeoutMs = ATimeoutMs;
  options.IoTimeoutMs = ATimeoutMs;
  client.Connect(options);
  const TVLQueryResult result = client.Clients();
  const TVLDataPacket packet = ParseDataPacket(result.Packet);
  std::vector<TVLClientRow> rows;
  for (const auto& values : packet.Rows) {
    TVLClientRow r;
    // Cells map by position: the first four columns fill IP, ConnTime, GroupID and UserID in that
    // order. A row with fewer values, or a packet with fewer columns, leaves the remaining fields
    // empty.
    std::string* cells[] = {&r.IP, &r.ConnTime, &r.GroupID, &r.UserID};
    for (std::size_t c = 0; c < packet.Columns.size() && c < values.size() && c < 4; ++c)
      *cells[c] = CellText(packet.Columns[c], values[c]);
    rows.push_back(std::move(r));
  }
  return rows;
}

std::string TestConnection(const TVLDBParam& ARow) {
  try {
    std::unique_ptr<TVLDatabase> db = CreateVLDatabase(ARow);
    db->Connect();
    const bool connected = db->GetConnected();
    db->Disconnect();
    return connected ? std::string() : std::string("The connection did not open");
  } catch (const TVLError& e) {
    // A zero error number adds nothing, so then the message stands alone.
    return e.ErrorNo() != 0 ? std::string(e.what()) + " (error " + std::to_string(e.ErrorNo()) + ")"
                            : std::string(e.what());
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace velmora
