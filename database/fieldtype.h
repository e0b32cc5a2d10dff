// Data type codes of statement parameters and result columns (one byte on the wire, 0 to 51),
// with the names the test-mode log prints for them.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/fieldtype.h"

namespace velmora {

// The test-mode log name of a code ("Integer" for 3, "SQLTimeStamp" for 36 and 40, ...).
// Codes above 51 have no name: the result is empty.
std::string_view FieldTypeName(std::uint8_t ACode) noexcept;

}  // namespace velmora
