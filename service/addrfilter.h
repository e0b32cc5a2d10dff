// A list of addresses and CIDR ranges, IPv4 and IPv6 ("10.0.0.0/8, 192.168.1.7, fd00::/8"),
// matched against a peer address in text form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class TVLAddrList {
 public:
  // Entries separated by commas, semicolons or blanks. Raises TVLError naming the first entry
  // that is not an address or has a prefix length beyond its family's.
  static TVLAddrList Parse(std::string_view AText);

  bool Empty() const noexcept { return FRanges.empty(); }
  // True when AIP (as inet_ntop writes it) lies in one of the ranges. An IPv4-mapped IPv6
  // address matches as its IPv4 address. Text that is no address matches nothing.
  bool Contains(std::string_view AIP) const;

 private:
  struct TRange {
    bool V6 = false;
    std::array<std::uint8_t, 16> Bytes{};
    int Prefix = 0;
  };
  std::vector<TRange> FRanges;
};

}  // namespace velmora
