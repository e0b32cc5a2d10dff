// Temporary: stands in for the connection list reader until it is merged from common.
#include "common/connlist.h"
#include "common/error.h"

namespace velmora {
TVLConnRows LoadConnList(const std::filesystem::path& AFileName) {
  throw TVLError("Cannot read " + AFileName.string() + ": reader not available yet", 2);
}
}  // namespace velmora
