/*
 * Parses a list of IPv4 and IPv6 addresses, each with an optional prefix length, into 16-byte
 * ranges. A peer address is then tested against each range by family and leading bits. Entries and
 * peer both go through ParseAddr, so an IPv4-mapped IPv6 form becomes IPv4 on either side before
 * they are compared.
 */
#include "service/addrfilter.h"

#include <arpa/inet.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/error.h"

namespace velmora {
namespace {

// Parses an address into 16 bytes (IPv4 in the first 4); false when it is none.
bool ParseAddr(const std::string& AText, bool& AV6, std::array<std::uint8_t, 16>& ABytes) {
  ABytes.fill(0);
  if (::inet_pton(AF_INET, AText.c_str(), ABytes.data()) == 1) {
    AV6 = false;
    return true;
  }
  if (::inet_pton(AF_INET6, AText.c_str(), ABytes.data()) == 1) {
    AV6 = true;
    // ::ffff:a.b.c.d is taken as a.b.c.d.
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    // The last 4 bytes move to the front and the rest is cleared, which gives the same layout as
    // an IPv4 parse.
    if (std::memcmp(ABytes.data(), kMapped, 12) == 0) {
      std::memmove(ABytes.data(), ABytes.data() + 12, 4);
      std::memset(ABytes.data() + 4, 0, 12);
      AV6 = false;
    }
    return true;
  }
  return false;
}

bool PrefixEqual(const std::array<std::uint8_t, 16>& A, const std::array<std::uint8_t, 16>& B,
                 int APrefix) {
  // Whole bytes are compared first, then the top bits of the next byte. For example, prefix 20
  // gives whole 2, rest 4 and mask 0xF0. Prefix 0 compares nothing and matches every address of
  // the family.
  const int whole = APrefix / 8;
  if (std::memcmp(A.data(), B.data(), static_cast<std::size_t>(whole)) != 0) return false;
  const int rest = APrefix % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (A[static_cast<std::size_t>(whole)] & mask) == (B[static_cast<std::size_t>(whole)] & mask);
}

}  // namespace

TVLAddrList TVLAddrList::Parse(std::string_view AText) {
  TVLAddrList list;
  std::size_t i = 0;
  while (i < AText.size()) {
    const std::size_t end = AText.find_first_of(",; \t", i);
    const std::string entry(AText.substr(i, end == std::string_view::npos ? end : end - i));
    i = end == std::string_view::npos ? AText.size() : end + 1;
    // Neighbouring separators, as in ", ", leave empty entries, which are skipped.
    if (entry.empty()) continue;
    const auto bad = [&] {
      return TVLError("PlainAllow: \"" + entry + "\" is not an address or address/prefix", EINVAL);
    };
    TRange r;
    const auto slash = entry.find('/');
    if (!ParseAddr(entry.substr(0, slash), r.V6, r.Bytes)) throw bad();
    const int bits = r.V6 ? 128 : 32;
    r.Prefix = bits;
    if (slash != std::string::npos) {
      const char* first = entry.data() + slash + 1;
      const char* last = entry.data() + entry.size();
      const auto [p, ec] = std::from_chars(first, last, r.Prefix);
      // The prefix must be only digits up to the end of the entry. An empty, negative, too large
      // or trailing-text prefix is refused.
      if (first == last || ec != std::errc() || p != last || r.Prefix < 0 || r.Prefix > bits)
        throw bad();
    }
    list.FRanges.push_back(r);
  }
  return list;
}

bool TVLAddrList::Contains(std::string_view AIP) const {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  if (!ParseAddr(std::string(AIP), v6, bytes)) return false;
  for (const TRange& r : FRanges)
    if (r.V6 == v6 && PrefixEqual(r.Bytes, bytes, r.Prefix)) return true;
  return false;
}

}  // namespace velmora
