// What the manager and velmora3-admin ask beyond start and stop: the service's list of connected
// clients (its own protocol, through the client library) and a test of a connection row with the
// backend the service would use. Both block the calling thread; call them off the
// user-interface thread. Thread-safe (nothing shared).
#pragma once

#include <string>
#include <vector>

#include "common/dbparam.h"

namespace velmora {

struct TVLClientRow {
  std::string IP, ConnTime, GroupID, UserID;
};

// Asks the service on 127.0.0.1:APort for its client list (command L). The list includes the
// asking connection itself. Raises TVLError when the service cannot be reached or refuses.
std::vector<TVLClientRow> QueryConnectedClients(int APort, int ATimeoutMs = 5000);

// Connects with ARow's provider and settings exactly as the service connects a session
// (CreateVLDatabase, then Connect) and disconnects again. Returns an empty text on success, else
// the backend's error message (with its error number when it has one).
std::string TestConnection(const TVLDBParam& ARow);

}  // namespace velmora
