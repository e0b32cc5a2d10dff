// The one error type of the system: a message and an integer error number (0 when none).
// Raised anywhere below the edge; the session (or a program's main) turns it into one log entry
// and one error reply or message.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace velmora {

class TVLError : public std::runtime_error {
 public:
  explicit TVLError(const std::string& AMessage, std::int32_t AErrorNo = 0)
      : std::runtime_error(AMessage), FErrorNo(AErrorNo) {}

  std::int32_t ErrorNo() const noexcept { return FErrorNo; }

 private:
  std::int32_t FErrorNo;
};

// Error number of any exception: the carried number for TVLError, 0 otherwise.
inline std::int32_t ErrorNoOf(const std::exception& AError) noexcept {
  if (auto* e = dynamic_cast<const TVLError*>(&AError)) return e->ErrorNo();
  return 0;
}

}  // namespace velmora
