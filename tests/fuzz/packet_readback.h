// The client's side of the packet fuzz target (fuzz_packet.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Parses AXml with the client's packet reader: the column names and each row's values (NULL as
// nothing). The reader's error message, or "" when the packet was read.
std::string ReadBackPacket(std::string_view AXml, std::vector<std::string>& ANames,
                           std::vector<std::vector<std::optional<std::string>>>& ARows);
