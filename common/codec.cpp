#include "common/codec.h"

#include <array>
#include <cstring>

#include "common/error.h"

namespace velmora {
namespace {

constexpr std::uint8_t Rotl(std::uint8_t c, unsigned r) {
  return static_cast<std::uint8_t>((c << r) | (c >> (8 - r)));
}

// kTable[dir][k][b]: the transformed byte b at rotation index k (r = k + 1), dir 0 = decode.
using TTables = std::array<std::array<std::array<std::uint8_t, 256>, 7>, 2>;
constexpr TTables MakeTables() {
  TTables t{};
  for (unsigned k = 0; k < 7; ++k) {
    for (unsigned b = 0; b < 256; ++b) {
      const auto c = static_cast<std::uint8_t>(~b);
      t[1][k][b] = Rotl(c, k + 1);
      t[0][k][b] = Rotl(c, 8 - (k + 1));  // rotate right by r == rotate left by 8 - r
    }
  }
  return t;
}
constexpr TTables kTables = MakeTables();

// Scalar tail: bytes [0, n) with the first byte at rotation index k0.
void ScrambleScalar(std::uint8_t* p, std::size_t n, bool AEncode, unsigned k0) {
  const auto& t = kTables[AEncode ? 1 : 0];
  unsigned k = k0;
  for (std::size_t i = 0; i < n; ++i) {
    p[i] = t[k][p[i]];
    if (++k == 7) k = 0;
  }
}

// Vector body: the rotation of a byte c by r is the low byte of (c << r) | ((c << r) >> 8), that
// is one 16-bit multiply by 2^r. Bytes are handled in 16-bit lanes, the even (low) bytes and the
// odd (high) bytes of the lanes separately, so no widening or narrowing shuffles are needed.
// The rotation pattern repeats every 7 bytes: a block of kLanes bytes starting at rotation index k
// uses the multipliers of phase k, and the next block starts at phase (k + kLanes) mod 7.
constexpr std::size_t kLanes = 32;

// The clones are chosen by an ifunc resolver at load time, before ThreadSanitizer's runtime is
// ready, which crashes every TSan program; TSan builds keep the portable version only.
#if defined(__SANITIZE_THREAD__)
#define VELMORA_TARGET_CLONES
#else
#define VELMORA_TARGET_CLONES __attribute__((target_clones("avx2", "default")))
#endif
typedef std::uint16_t TU16V __attribute__((vector_size(kLanes)));

struct TMultipliers {
  TU16V FEven[2][7];
  TU16V FOdd[2][7];
};
TMultipliers MakeMultipliers() {
  TMultipliers m{};
  for (unsigned phase = 0; phase < 7; ++phase) {
    for (std::size_t j = 0; j < kLanes / 2; ++j) {
      const unsigned re = ((phase + 2 * j) % 7) + 1;
      const unsigned ro = ((phase + 2 * j + 1) % 7) + 1;
      m.FEven[1][phase][j] = static_cast<std::uint16_t>(1u << re);
      m.FOdd[1][phase][j] = static_cast<std::uint16_t>(1u << ro);
      m.FEven[0][phase][j] = static_cast<std::uint16_t>(1u << (8 - re));
      m.FOdd[0][phase][j] = static_cast<std::uint16_t>(1u << (8 - ro));
    }
  }
  return m;
}
const TMultipliers kMultipliers = MakeMultipliers();

VELMORA_TARGET_CLONES std::size_t ScrambleVector(std::uint8_t* p, std::size_t n, bool AEncode,
                                                 unsigned& k) {
  const TU16V* mulEven = kMultipliers.FEven[AEncode ? 1 : 0];
  const TU16V* mulOdd = kMultipliers.FOdd[AEncode ? 1 : 0];
  std::size_t done = 0;
  const auto block = [&](std::size_t at, unsigned phase) {
    TU16V v;
    std::memcpy(&v, p + at, kLanes);
    v = ~v;
    const TU16V even = (v & 0x00FF) * mulEven[phase];
    const TU16V odd = (v >> 8) * mulOdd[phase];
    const TU16V out = ((even | (even >> 8)) & 0x00FF) | (((odd << 8) | odd) & 0xFF00);
    std::memcpy(p + at, &out, kLanes);
  };
  // Seven blocks bring the phase back to where it started, so their phases are constants.
  constexpr unsigned kStep = kLanes % 7;
  for (; done + 7 * kLanes <= n; done += 7 * kLanes) {
    for (unsigned b = 0; b < 7; ++b) block(done + b * kLanes, (k + b * kStep) % 7);
  }
  for (; done + kLanes <= n; done += kLanes) {
    block(done, k);
    k = (k + kStep) % 7;
  }
  return done;
}

}  // namespace

void ScrambleBytesAt(std::span<std::uint8_t> ABytes, bool AEncode, std::size_t APosition) {
  std::uint8_t* p = ABytes.data();
  const std::size_t n = ABytes.size();
  auto k = static_cast<unsigned>(APosition % 7);
  std::size_t done = 0;
  if (n >= kLanes) done = ScrambleVector(p, n, AEncode, k);
  ScrambleScalar(p + done, n - done, AEncode, k);
}

void ScrambleBytes(std::span<std::uint8_t> ABytes, bool AEncode, std::size_t AStart) {
  if (AStart >= ABytes.size()) return;
  ScrambleBytesAt(ABytes.subspan(AStart), AEncode, 0);
}

void ScrambleStr(std::string& AStr, bool AEncode, std::size_t AStart) {
  if (AStart < 1) AStart = 1;
  if (AStr.empty() || AStart > AStr.size()) return;
  auto* p = reinterpret_cast<std::uint8_t*>(AStr.data());
  ScrambleBytes(std::span<std::uint8_t>(p, AStr.size()), AEncode, AStart - 1);
}

std::string StrToHex(std::string_view AStr) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.resize(AStr.size() * 2);
  for (std::size_t i = 0; i < AStr.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(AStr[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0F];
  }
  return out;
}

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

std::string HexToStr(std::string_view AHex) {
  std::string out;
  out.reserve(AHex.size() / 2);
  for (std::size_t i = 0; i + 1 < AHex.size(); i += 2) {
    const int hi = HexDigit(AHex[i]);
    const int lo = HexDigit(AHex[i + 1]);
    if (hi < 0 || lo < 0) {
      throw TVLError("'" + std::string(AHex.substr(i, 2)) + "' is not a valid hexadecimal value");
    }
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

}  // namespace velmora
