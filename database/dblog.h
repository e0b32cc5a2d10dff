// The database layer's one way to the service's log: lines about something the layer did on its
// own (no failure, so nothing reaches the client). The service installs its log writer when it
// starts and removes it when it stops; without one the lines go nowhere.
//
// Any thread. The writer is called outside the layer's lock, so it may take locks of its own.
#pragma once

#include <functional>
#include <string_view>

namespace velmora {

using TVLDatabaseLogWriter = std::function<void(std::string_view AText)>;

// Installs AWriter for AOwner, replacing the one installed before.
void SetDatabaseLog(const void* AOwner, TVLDatabaseLogWriter AWriter);
// Removes the writer when AOwner installed it (a later owner's stays).
void ClearDatabaseLog(const void* AOwner);
// Hands AText to the installed writer; a writer that raises is ignored.
void DatabaseLog(std::string_view AText) noexcept;

}  // namespace velmora
