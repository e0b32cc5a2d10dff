#include "database/datapacket.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/codepage.h"
#include "common/error.h"
#include "database/dblog.h"
#include "database/fieldtype.h"
#include "database/vldatetime.h"

namespace velmora {

namespace {

enum TMode : std::uint8_t {
  mText,      // escaped text
  mInteger,   // decimal number
  mFloat,     // general floating-point form
  mCurrency,  // general form of the value rounded to four decimals
  mBoolean,   // True / False
  mDate,
  mTime,
  mDateTime,
  mBase64,
  mAsText,  // the value as text, escaped
};

// The first chunk fits a small result whole; it stays below glibc's 64 KiB mark at which freeing
// a block makes the allocator consolidate its free lists, a cost every one-row query would pay.
constexpr std::size_t kFirstChunk = 8 * 1024;
constexpr std::size_t kMaxChunk = 64 * 1024 * 1024;
constexpr std::size_t kMapThreshold = 1024 * 1024;

// --- escaping ---------------------------------------------------------------------------------

// Per ASCII byte: what the escaper does with it.
enum TByteClass : std::uint8_t {
  bcCopy,     // stays as it is
  bcReplace,  // an entity or character reference (&, ", <, >, TAB, LF, CR)
  bcInvalid,  // a C0 control XML 1.0 cannot carry: U+FFFD
  bcHigh,     // the first byte of a multi-byte UTF-8 sequence (or an invalid byte)
};

constexpr std::array<std::uint8_t, 256> MakeClass() {
  std::array<std::uint8_t, 256> t{};
  for (unsigned c = 0; c < 0x20; ++c) t[c] = bcInvalid;
  for (unsigned c = 0x80; c < 256; ++c) t[c] = bcHigh;
  t['&'] = t['"'] = t['<'] = t['>'] = t['\t'] = t['\n'] = t['\r'] = bcReplace;
  return t;
}
constexpr auto kClass = MakeClass();

// Per byte: the bytes it becomes (little-endian, up to 8) and how many of them count.
constexpr std::array<std::uint64_t, 256> MakeOut() {
  std::array<std::uint64_t, 256> t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = c;
  auto put = [&t](unsigned c, const char* e) {
    std::uint64_t v = 0;
    for (int i = 0; e[i]; ++i)
      v |= static_cast<std::uint64_t>(static_cast<unsigned char>(e[i])) << (8 * i);
    t[c] = v;
  };
  for (unsigned c = 0; c < 0x20; ++c) put(c, "\xEF\xBF\xBD");
  put('&', "&amp;");
  put('"', "&quot;");
  put('<', "&lt;");
  put('>', "&gt;");
  put('\t', "&#9;");
  put('\n', "&#10;");
  put('\r', "&#13;");
  return t;
}
constexpr auto kOut = MakeOut();

constexpr std::array<std::uint8_t, 256> MakeOutLen() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = 1;
  for (unsigned c = 0; c < 0x20; ++c) t[c] = 3;
  t['&'] = 5;
  t['"'] = 6;
  t['<'] = t['>'] = 4;
  t['\t'] = 4;
  t['\n'] = t['\r'] = 5;
  return t;
}
constexpr auto kOutLen = MakeOutLen();

inline bool Continuation(unsigned char c) noexcept {
  return (c & 0xC0) == 0x80;
}

// Length of the UTF-8 sequence at p (p[0] >= 0x80) when it is valid and its character is one
// XML 1.0 can carry (not a surrogate, U+FFFE or U+FFFF); 0 otherwise.
inline std::size_t XmlSequenceLength(const unsigned char* p, const unsigned char* e) noexcept {
  const unsigned c = p[0];
  const std::ptrdiff_t left = e - p;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return left >= 2 && Continuation(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (left < 3 || !Continuation(p[1]) || !Continuation(p[2])) return 0;
    if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0) ||
        (c == 0xEF && p[1] == 0xBF && p[2] >= 0xBE))
      return 0;
    return 3;
  }
  if (c > 0xF4 || left < 4 || !Continuation(p[1]) || !Continuation(p[2]) || !Continuation(p[3]))
    return 0;
  if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90)) return 0;
  return 4;
}

// --- Base64 -----------------------------------------------------------------------------------

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits.
constexpr std::array<std::uint16_t, 4096> MakePairs() {
  std::array<std::uint16_t, 4096> t{};
  for (unsigned i = 0; i < 4096; ++i)
    t[i] = static_cast<std::uint16_t>(static_cast<unsigned char>(kB64[i >> 6]) |
                                      (static_cast<unsigned char>(kB64[i & 63]) << 8));
  return t;
}
constexpr auto kPairs = MakePairs();

// --- numbers ----------------------------------------------------------------------------------

inline char* PutInt(char* out, std::int64_t v) noexcept {
  return std::to_chars(out, out + 24, v).ptr;
}

inline char* Put2(char* out, int v) noexcept {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
  return out + 2;
}

inline char* Put4(char* out, int v) noexcept {
  out = Put2(out, v / 100);
  return Put2(out, v % 100);
}

bool TextTrue(std::string_view s) {
  auto eq = [&s](std::string_view w) {
    if (s.size() != w.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
      if ((s[i] | 0x20) != w[i]) return false;
    return true;
  };
  if (eq("true") || eq("t") || eq("yes") || eq("y") || eq("on")) return true;
  double d = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && d != 0;
}

const char* TypePiece(std::uint8_t k, TVLPacketFlavor f) {
  switch (k) {
    case ftString:
    case ftWideString:
      return "fieldtype=\"string\" ";
    case ftSmallint:
      return "fieldtype=\"i2\" ";
    case ftInteger:
    case ftAutoInc:
      return "fieldtype=\"int\" ";
    case ftWord:
      return "fieldtype=\"ui2\" ";
    case ftBoolean:
      return "fieldtype=\"boolean\" ";
    case ftFloat:
      return "fieldtype=\"r8\" ";
    case ftCurrency:
    case ftLargeint:
      return "fieldtype=\"i8\" ";
    case ftDate:
      return "fieldtype=\"date\" ";
    case ftTime:
      return "fieldtype=\"time\" ";
    case ftDateTime:
    case ftTimeStamp:
      return "fieldtype=\"datetime\" ";
    case ftOraTimeStamp:
      return f == TVLPacketFlavor::UniDAC ? "fieldtype=\"datetime\" " : "fieldtype=\"string\" ";
    case ftBlob:
    case ftMemo:
    case ftGraphic:
    case ftFmtMemo:
      return "fieldtype=\"bin.hex\" SUBTYPE=\"TypedBinary\" ";
    case ftOraBlob:
    case ftOraClob:
      return f == TVLPacketFlavor::UniDAC ? "fieldtype=\"bin.hex\" SUBTYPE=\"TypedBinary\" "
                                          : "fieldtype=\"string\" ";
    default:
      return "fieldtype=\"string\" ";
  }
}

TMode ModeOf(std::uint8_t k, TVLPacketFlavor f) {
  switch (k) {
    case ftString:
    case ftWideString:
      return mText;
    case ftSmallint:
    case ftInteger:
    case ftAutoInc:
    case ftWord:
    case ftLargeint:
      return mInteger;
    case ftBoolean:
      return mBoolean;
    case ftFloat:
      return mFloat;
    case ftCurrency:
      return mCurrency;
    case ftDate:
      return mDate;
    case ftTime:
      return mTime;
    case ftDateTime:
    case ftTimeStamp:
      return mDateTime;
    case ftOraTimeStamp:
      return f == TVLPacketFlavor::UniDAC ? mDateTime : mAsText;
    case ftBlob:
    case ftMemo:
    case ftGraphic:
    case ftFmtMemo:
      return mBase64;
    case ftOraBlob:
    case ftOraClob:
      return f == TVLPacketFlavor::UniDAC ? mBase64 : mAsText;
    default:
      return mAsText;
  }
}

// Next code point of UTF-8 text at s[i]; 0xFFFFFFFF (and length 1) for an invalid byte.
std::uint32_t NextCodePoint(std::string_view s, std::size_t i, std::size_t& ALen) {
  char32_t cp;
  ALen = DecodeUtf8(s, i, cp);
  if (ALen == 0) {
    ALen = 1;
    return 0xFFFFFFFF;
  }
  return cp;
}

bool IsNameStart(std::uint32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) ||
         (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) ||
         (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool IsNameChar(std::uint32_t c) {
  return IsNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

void AppendHexEscape(std::string& out, std::uint32_t v) {
  char buf[16];
  const int digits = v > 0xFFFF ? 8 : 4;
  out += "_x";
  for (int k = digits - 1; k >= 0; --k)
    buf[digits - 1 - k] = "0123456789ABCDEF"[(v >> (4 * k)) & 15];
  out.append(buf, static_cast<std::size_t>(digits));
  out += '_';
}

}  // namespace

// --- free functions ---------------------------------------------------------------------------

char* EscapeXmlTo(char* AOut, std::string_view AText, std::size_t& AReplaced) noexcept {
  auto* p = reinterpret_cast<const unsigned char*>(AText.data());
  const auto* const e = p + AText.size();
  const unsigned char* run = p;  // start of the bytes not yet copied
  char* out = AOut;
  // One character at p: plain ASCII and valid multi-byte sequences only move p (they are copied
  // with their run); everything else flushes the run and writes its replacement.
  auto step = [&]() {
    const unsigned char c = *p;
    switch (kClass[c]) {
      case bcCopy:
        ++p;
        return;
      case bcHigh: {
        if (const std::size_t n = XmlSequenceLength(p, e)) {
          p += n;
          return;
        }
        std::memcpy(out, run, static_cast<std::size_t>(p - run));
        out += p - run;
        std::memcpy(out, "\xEF\xBF\xBD", 3);
        out += 3;
        ++AReplaced;
        // U+FFFE and U+FFFF are one character each; any other invalid byte is one on its own.
        const bool nonCharacter = c == 0xEF && e - p >= 3 && p[1] == 0xBF && p[2] >= 0xBE;
        p += nonCharacter ? 3 : 1;
        run = p;
        return;
      }
      case bcInvalid:
        ++AReplaced;
        [[fallthrough]];
      default:
        std::memcpy(out, run, static_cast<std::size_t>(p - run));
        out += p - run;
        std::memcpy(out, &kOut[c], 8);  // the caller leaves 8 bytes of slack
        out += kOutLen[c];
        run = ++p;
        return;
    }
  };
#if defined(__SSE2__)
  // 16-byte blocks. A block that is valid UTF-8 without C0 controls other than TAB, LF and CR
  // (nearly all text) is copied as it is, or through the byte table when something in it needs
  // an entity or reference. A sequence running past a block is checked with the next one
  // (APending: the continuation bytes that block must start with); when that block is not simple,
  // the character loop goes back to the sequence's lead byte, which is not written yet. Every
  // other block goes through the character loop above.
  const auto splat = [](int c) { return _mm_set1_epi8(static_cast<char>(c)); };
  const auto bits = [](__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); };
  // unsigned v >= c
  const auto atLeast = [](__m128i v, __m128i c) { return _mm_cmpeq_epi8(_mm_max_epu8(v, c), v); };
  const __m128i amp = splat('&'), quot = splat('"'), lt = splat('<'), gt = splat('>');
  const __m128i tab = splat('\t'), lf = splat('\n'), cr = splat('\r'), below = splat(0x1F);
  const __m128i c0 = splat(0xC0), c1 = splat(0xC1), e0 = splat(0xE0), ed = splat(0xED);
  const __m128i ef = splat(0xEF), f0 = splat(0xF0), f4 = splat(0xF4), f5 = splat(0xF5);
  const __m128i a0 = splat(0xA0);
  unsigned pending = 0;           // continuation bytes owed by the previous block
  unsigned edBefore = 0;          // its last byte was ED (the next must be below A0)
  const unsigned char* lead = p;  // the lead byte they belong to
  while (e - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Everything below 0x20 (TAB, LF and CR among them) and the four entity characters.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, below), v);
    const unsigned special = bits(_mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, quot)),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)), control)));
    const unsigned high = bits(v);
    if ((special | high | pending) == 0) {
      p += 16;
      continue;
    }
    // C0 controls other than TAB, LF and CR cannot be carried.
    bool simple = special == 0 ||
                  (bits(control) &
                   ~bits(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, lf)),
                                      _mm_cmpeq_epi8(v, cr)))) == 0;
    unsigned carry = 0, edLast = 0;
    const unsigned char* nextLead = lead;
    if (simple && (high | pending) != 0) {
      // Valid UTF-8: continuation bytes 0x80..0xBF (signed below 0xC0) exactly where the lead
      // bytes need them. Rare bytes go to the character loop: C0, C1, F5..FF (never valid),
      // E0, EF, F0, F4 (their second byte has extra rules), ED before 0xA0..0xBF (a surrogate).
      const __m128i isEd = _mm_cmpeq_epi8(v, ed);
      const __m128i afterEd =
          _mm_or_si128(_mm_slli_si128(isEd, 1), _mm_cvtsi32_si128(edBefore ? 0xFF : 0));
      const __m128i rare = _mm_or_si128(
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, c0), _mm_cmpeq_epi8(v, c1)),
                       _mm_or_si128(_mm_cmpeq_epi8(v, e0), _mm_cmpeq_epi8(v, ef))),
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, f0), _mm_cmpeq_epi8(v, f4)),
                       _mm_or_si128(atLeast(v, f5), _mm_and_si128(afterEd, atLeast(v, a0)))));
      if (bits(rare) != 0) {
        simple = false;
      } else {
        const unsigned cont = bits(_mm_cmplt_epi8(v, c0));
        const unsigned geE0 = bits(atLeast(v, e0)), geF0 = bits(atLeast(v, f0));
        const unsigned lead2 = high & ~cont & ~geE0, lead3 = geE0 & ~geF0, lead4 = geF0;
        const unsigned need =
            pending | lead2 << 1 | lead3 << 1 | lead3 << 2 | lead4 << 1 | lead4 << 2 | lead4 << 3;
        simple = (need & 0xFFFF) == cont;
        carry = need >> 16;
        edLast = bits(isEd) >> 15;
        nextLead = p + (31 - static_cast<unsigned>(__builtin_clz(lead2 | lead3 | lead4 | 1)));
      }
    }
    if (simple) {
      if (special != 0) {
        // Text with entities comes in short runs: a byte loop over the block beats one memcpy
        // call per run. A sequence running past the block is left for later.
        const unsigned limit = carry != 0 ? static_cast<unsigned>(nextLead - p) : 16;
        std::memcpy(out, run, static_cast<std::size_t>(p - run));
        out += p - run;
        for (unsigned i = 0; i < limit; ++i) {
          std::memcpy(out, &kOut[p[i]], 8);  // the caller leaves 8 bytes of slack
          out += kOutLen[p[i]];
        }
        run = p + limit;
      }
      pending = carry;
      edBefore = carry != 0 ? edLast : 0;
      lead = nextLead;
      p += 16;
      continue;
    }
    const unsigned char* const base = p;
    if (pending != 0) {  // back to the sequence that runs into this block
      p = lead;
      pending = edBefore = 0;
      while (p < base) step();
    }
    unsigned mask = (special | high) & (~0u << static_cast<unsigned>(p - base));
    while (mask != 0) {
      p = base + __builtin_ctz(mask);
      step();  // may run past the block: a sequence straddling it
      const auto done = static_cast<unsigned>(p - base);
      mask = done >= 16 ? 0 : mask & (~0u << done);
    }
    p = std::max(p, base + 16);
  }
  if (pending != 0) p = lead;  // the last sequence is checked by the character loop
#endif
  while (p < e) step();
  std::memcpy(out, run, static_cast<std::size_t>(e - run));
  return out + (e - run);
}

char* EscapeXmlTo(char* AOut, std::string_view AText) noexcept {
  std::size_t replaced = 0;
  return EscapeXmlTo(AOut, AText, replaced);
}

std::string EscapeXml(std::string_view s) {
  std::string out(s.size() * 6 + 8, '\0');
  out.resize(static_cast<std::size_t>(EscapeXmlTo(out.data(), s) - out.data()));
  return out;
}

char* Base64EncodeTo(char* out, std::span<const std::uint8_t> data) noexcept {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  // Eight bytes read, six consumed: four table look-ups give eight characters.
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    v = __builtin_bswap64(v);
    const std::uint64_t w = static_cast<std::uint64_t>(kPairs[(v >> 52) & 0xFFF]) |
                            static_cast<std::uint64_t>(kPairs[(v >> 40) & 0xFFF]) << 16 |
                            static_cast<std::uint64_t>(kPairs[(v >> 28) & 0xFFF]) << 32 |
                            static_cast<std::uint64_t>(kPairs[(v >> 16) & 0xFFF]) << 48;
    std::memcpy(out, &w, 8);
    out += 8;
    p += 6;
    n -= 6;
  }
  while (n >= 3) {
    const std::uint32_t v = static_cast<std::uint32_t>(p[0]) << 16 | p[1] << 8 | p[2];
    std::memcpy(out, &kPairs[v >> 12], 2);
    std::memcpy(out + 2, &kPairs[v & 0xFFF], 2);
    out += 4;
    p += 3;
    n -= 3;
  }
  if (n == 1) {
    out[0] = kB64[p[0] >> 2];
    out[1] = kB64[(p[0] & 3) << 4];
    out[2] = out[3] = '=';
    out += 4;
  } else if (n == 2) {
    out[0] = kB64[p[0] >> 2];
    out[1] = kB64[((p[0] & 3) << 4) | (p[1] >> 4)];
    out[2] = kB64[(p[1] & 15) << 2];
    out[3] = '=';
    out += 4;
  }
  return out;
}

std::string Base64Encode(std::span<const std::uint8_t> data) {
  std::string out(Base64Length(data.size()), '\0');
  Base64EncodeTo(out.data(), data);
  return out;
}

char* FormatGeneralFloatTo(char* out, double v) noexcept {
  if (std::isnan(v)) {
    std::memcpy(out, "NAN", 3);
    return out + 3;
  }
  if (std::isinf(v)) {
    if (v < 0) *out++ = '-';
    std::memcpy(out, "INF", 3);
    return out + 3;
  }
  if (v == 0) {
    *out = '0';
    return out + 1;
  }
  // d.dddddddddddddde+XX: 15 significant digits, correctly rounded.
  char sci[40];
  const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific, 14).ptr;
  const char* p = sci;
  if (*p == '-') {
    *out++ = '-';
    ++p;
  }
  char digits[20];  // 15 digits, or up to 17 for the shortest form
  int nd = 0;
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits[nd++] = *p;
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  if (exp == 308) {
    // Near the top of the double range the 15 digits may round beyond it (1.79769313486232E308
    // reads back as infinity): then the shortest digits that read back as the value itself.
    double back = 0;
    if (std::from_chars(sci, end, back).ec != std::errc() || std::isinf(back)) {
      char shortest[40];
      const char* se = std::to_chars(shortest, shortest + sizeof shortest, std::fabs(v),
                                     std::chars_format::scientific)
                           .ptr;
      nd = 0;
      for (const char* q = shortest; q < se && *q != 'e'; ++q)
        if (*q != '.') digits[nd++] = *q;
    }
  }
  while (nd > 1 && digits[nd - 1] == '0') --nd;
  if (exp >= -5 && exp < 15) {
    if (exp < 0) {
      *out++ = '0';
      *out++ = '.';
      for (int k = -1; k > exp; --k) *out++ = '0';
      std::memcpy(out, digits, static_cast<std::size_t>(nd));
      return out + nd;
    }
    for (int k = 0; k <= exp; ++k) *out++ = k < nd ? digits[k] : '0';
    if (nd > exp + 1) {
      *out++ = '.';
      std::memcpy(out, digits + exp + 1, static_cast<std::size_t>(nd - exp - 1));
      out += nd - exp - 1;
    }
    return out;
  }
  *out++ = digits[0];
  if (nd > 1) {
    *out++ = '.';
    std::memcpy(out, digits + 1, static_cast<std::size_t>(nd - 1));
    out += nd - 1;
  }
  *out++ = 'E';
  return std::to_chars(out, out + 8, exp).ptr;
}

std::string FormatGeneralFloat(double v) {
  char buf[32];
  return std::string(buf, FormatGeneralFloatTo(buf, v));
}

char* FormatPacketDateTo(char* out, int y, int m, int d) noexcept {
  out = Put4(out, y);
  out = Put2(out, m);
  return Put2(out, d);
}

char* FormatPacketTimeTo(char* out, int h, int n, int s) noexcept {
  out = Put2(out, h);
  out = Put2(out, n);
  return Put2(out, s);
}

char* FormatPacketDateTimeTo(char* out, int y, int m, int d, int h, int n, int s, int ms) noexcept {
  out = FormatPacketDateTo(out, y, m, d);
  if (h == 0 && n == 0 && s == 0 && ms == 0) return out;
  *out++ = 'T';
  out = Put2(out, h);
  *out++ = ':';
  out = Put2(out, n);
  *out++ = ':';
  out = Put2(out, s);
  if (ms >= 100) {
    *out++ = static_cast<char>('0' + ms / 100);
    return Put2(out, ms % 100);
  }
  return Put2(out, ms);
}

std::string CellText(const TVLCell& c) {
  char buf[40];
  TVLDateTimeParts t;
  switch (c.Kind) {
    case TVLCellKind::Null:
      return {};
    case TVLCellKind::Integer:
      return std::string(buf, PutInt(buf, c.Int));
    case TVLCellKind::Float:
      return FormatGeneralFloat(c.Float);
    case TVLCellKind::Text:
    case TVLCellKind::Blob:
      return std::string(c.Bytes);
    case TVLCellKind::Date: {
      std::string out;
      if (!DayNumberToDate(c.Int, t.Year, t.Month, t.Day)) return std::to_string(c.Int);
      AppendIsoDate(out, t);
      return out;
    }
    case TVLCellKind::Time: {
      // Outside the day (a negative time, 24 hours or more) the hours run on: -01:00:00,
      // 25:00:00, never another time of day.
      std::string out;
      const std::uint64_t ms =
          c.Int < 0 ? 0 - static_cast<std::uint64_t>(c.Int) : static_cast<std::uint64_t>(c.Int);
      if (c.Int < 0) out += '-';
      const std::uint64_t hours = ms / 3600000;
      if (hours >= 100) out += std::to_string(hours / 100);
      t.Hour = static_cast<int>(hours % 100);
      t.Minute = static_cast<int>(ms / 60000 % 60);
      t.Second = static_cast<int>(ms / 1000 % 60);
      AppendIsoTime(out, t);
      return out;
    }
    case TVLCellKind::DateTime: {
      std::string out;
      if (c.Int < 0 || !DayNumberToDate(c.Int / kMsPerDay, t.Year, t.Month, t.Day))
        return std::to_string(c.Int);
      const std::int64_t ms = c.Int % kMsPerDay;
      t.Hour = static_cast<int>(ms / 3600000);
      t.Minute = static_cast<int>(ms / 60000 % 60);
      t.Second = static_cast<int>(ms / 1000 % 60);
      t.Millisecond = static_cast<int>(ms % 1000);
      AppendIsoDate(out, t);
      out += ' ';
      AppendIsoTime(out, t);
      return out;
    }
  }
  return {};
}

// --- writer -----------------------------------------------------------------------------------

TVLPacketWriter::TVLPacketWriter(TVLPacketFlavor AFlavor)
    : FFlavor(AFlavor), FNextChunk(kFirstChunk) {}

TVLPacketWriter::~TVLPacketWriter() {
  FreeChunks();
}

void TVLPacketWriter::FreeChunks() noexcept {
  for (auto& c : FChunks) TVLPacket::Free(c);
  FChunks.clear();
  FCur = FEnd = nullptr;
  FNextChunk = kFirstChunk;
  FTaken = 0;
}

void TVLPacketWriter::NewChunk(std::size_t AMin) {
  if (!FChunks.empty()) FChunks.back().Used = static_cast<std::size_t>(FCur - FChunks.back().Data);
  const std::size_t cap = std::max(AMin, FNextChunk);
  if (FBudget) FBudget->Grow(FBudgetBase + FTaken + cap);
  FNextChunk = std::min(FNextChunk * 2, kMaxChunk);
  TChunk c{nullptr, cap, 0, cap >= kMapThreshold};
  if (c.Mapped) {
    void* m = mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    c.Data = static_cast<std::uint8_t*>(m);
  } else {
    c.Data = static_cast<std::uint8_t*>(std::malloc(cap));
    if (c.Data == nullptr) throw std::bad_alloc();
  }
  FChunks.push_back(c);
  FTaken += cap;
  FCur = c.Data;
  FEnd = c.Data + cap;
}

inline void TVLPacketWriter::Reserve(std::size_t ABytes) {
  if (static_cast<std::size_t>(FEnd - FCur) < ABytes) NewChunk(ABytes);
}

inline void TVLPacketWriter::Put(std::string_view s) {
  Reserve(s.size());
  std::memcpy(FCur, s.data(), s.size());
  FCur += s.size();
}

std::size_t TVLPacketWriter::Size() const noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 1 < FChunks.size(); ++i) n += FChunks[i].Used;
  if (!FChunks.empty()) n += static_cast<std::size_t>(FCur - FChunks.back().Data);
  return n;
}

std::string TVLPacketWriter::XmlAttributeName(std::string_view s) {
  if (s.empty()) return "_";
  bool plain = true;
  for (std::size_t i = 0, len = 0; i < s.size() && plain; i += len) {
    const std::uint32_t cp = NextCodePoint(s, i, len);
    plain = cp != 0xFFFFFFFF && (i == 0 ? IsNameStart(cp) : IsNameChar(cp));
  }
  if (plain) return std::string(s);
  std::string out;
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    const std::uint32_t cp = NextCodePoint(s, i, len);
    if (cp == 0xFFFFFFFF)
      AppendHexEscape(out, static_cast<unsigned char>(s[i]));
    else if (i == 0 ? IsNameStart(cp) : IsNameChar(cp))
      out.append(s.substr(i, len));
    else
      AppendHexEscape(out, cp);
  }
  return out;
}

std::vector<std::string> TVLPacketWriter::PacketNames(std::span<const TVLColumn> AColumns) {
  const std::size_t n = AColumns.size();
  std::vector<std::string> names(n);
  bool own = true;  // every name is an XML name, kept as it is
  for (std::size_t i = 0; i < n; ++i) {
    names[i] = XmlAttributeName(AColumns[i].Name);
    own = own && names[i] == AColumns[i].Name;
  }
  // The usual result: a few distinct names that need no change. Nothing to resolve, and the
  // sets below would only say so at the cost of their allocations.
  constexpr std::size_t kFewColumns = 32;
  if (own && n <= kFewColumns) {
    bool distinct = true;
    for (std::size_t i = 1; i < n && distinct; ++i)
      for (std::size_t j = 0; j < i && distinct; ++j) distinct = names[i] != names[j];
    if (distinct) return names;
  }
  // Every encoded name is reserved, so no name made up below can take the place of a column's
  // own (id, id, id_1 -> id, id_2, id_1).
  const std::unordered_set<std::string> reserved(names.begin(), names.end());
  std::unordered_set<std::string> taken;
  std::vector<bool> done(n, false);
  // First the names that need no change, in column order: the first of equal ones keeps it.
  for (std::size_t i = 0; i < n; ++i)
    if (names[i] == AColumns[i].Name && taken.insert(names[i]).second) done[i] = true;
  // Then the encoded names, and the repeats: the encoded name while it is free, else the first
  // "<name>_<k>" (k = 1, 2, ...) that is neither reserved nor taken.
  std::unordered_map<std::string, std::size_t> next;  // per name: the suffix to try next
  for (std::size_t i = 0; i < n; ++i) {
    if (done[i]) continue;
    if (!taken.insert(names[i]).second) {
      for (std::size_t& k = next.try_emplace(names[i], 1).first->second;; ++k) {
        std::string candidate = names[i] + "_" + std::to_string(k);
        if (!reserved.count(candidate) && taken.insert(candidate).second) {
          names[i] = std::move(candidate);
          ++k;
          break;
        }
      }
    }
  }
  return names;
}

void TVLPacketWriter::Begin(std::span<const TVLColumn> AColumns) {
  FColumns.clear();
  FRow = 0;
  FReplaced = 0;
  FReplacedColumn = 0;
  FReplacedRow = 0;
  Put("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<DATAPACKET Version=\"2.0\"><METADATA><FIELDS>");
  const std::vector<std::string> names = PacketNames(AColumns);
  for (std::size_t i = 0; i < AColumns.size(); ++i) {
    const TVLColumn& c = AColumns[i];
    // The packet name is an XML name: nothing in it needs escaping in either place.
    Put("<FIELD attrname=\"");
    Put(names[i]);
    Put("\" ");
    Put(TypePiece(c.DataType, FFlavor));
    if ((c.DataType == ftString || c.DataType == ftWideString) && c.FixedChar)
      Put("SUBTYPE=\"FixedChar\" ");
    Put(c.Required ? "required=\"true\" " : "required=\"false\" ");
    Put("WIDTH=\"");
    char buf[24];
    Put(std::string_view(buf, static_cast<std::size_t>(PutInt(buf, c.Size) - buf)));
    Put("\"/>");
    FColumns.push_back(TColumnOut{static_cast<std::uint8_t>(ModeOf(c.DataType, FFlavor)),
                                  names[i] + "=\"", i + 1 < AColumns.size() ? "\" " : "\"",
                                  c.Name});
  }
  Put("</FIELDS><PARAMS LCID=\"0\"/></METADATA><ROWDATA>");
}

void TVLPacketWriter::WriteAsText(const TVLCell& c) {
  switch (c.Kind) {
    case TVLCellKind::Text:
    case TVLCellKind::Blob:
      Reserve(c.Bytes.size() * 6 + 8);
      FCur = reinterpret_cast<std::uint8_t*>(
          EscapeXmlTo(reinterpret_cast<char*>(FCur), c.Bytes, FReplaced));
      return;
    case TVLCellKind::Integer:
      Reserve(24);
      FCur = reinterpret_cast<std::uint8_t*>(PutInt(reinterpret_cast<char*>(FCur), c.Int));
      return;
    case TVLCellKind::Float:
      Reserve(32);
      FCur = reinterpret_cast<std::uint8_t*>(
          FormatGeneralFloatTo(reinterpret_cast<char*>(FCur), c.Float));
      return;
    default:
      Put(CellText(c));
      return;
  }
}

void TVLPacketWriter::WriteValue(const TColumnOut& col, const TVLCell& c) {
  char* out;
  switch (col.Mode) {
    case mText:
    case mAsText:
    case mInteger:
      WriteAsText(c);
      return;
    case mFloat:
    case mCurrency:
      if (c.Kind == TVLCellKind::Float || c.Kind == TVLCellKind::Integer) {
        double d = c.Kind == TVLCellKind::Float ? c.Float : static_cast<double>(c.Int);
        if (col.Mode == mCurrency && c.Kind == TVLCellKind::Float) d = std::round(d * 1e4) / 1e4;
        Reserve(32);
        FCur =
            reinterpret_cast<std::uint8_t*>(FormatGeneralFloatTo(reinterpret_cast<char*>(FCur), d));
        return;
      }
      WriteAsText(c);
      return;
    case mBoolean: {
      bool b;
      if (c.Kind == TVLCellKind::Integer)
        b = c.Int != 0;
      else if (c.Kind == TVLCellKind::Float)
        b = c.Float != 0;
      else
        b = TextTrue(c.Bytes);
      Put(b ? "True" : "False");
      return;
    }
    case mBase64: {
      std::string text;
      std::string_view bytes = c.Bytes;
      if (c.Kind != TVLCellKind::Text && c.Kind != TVLCellKind::Blob) {
        text = CellText(c);
        bytes = text;
      }
      Reserve(Base64Length(bytes.size()));
      FCur = reinterpret_cast<std::uint8_t*>(Base64EncodeTo(
          reinterpret_cast<char*>(FCur),
          std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
      return;
    }
    default:  // mDate, mTime, mDateTime
      break;
  }
  TVLDateTimeParts t;
  bool hasDate = true, hasTime = true;
  switch (c.Kind) {
    case TVLCellKind::Text:
      if (!ParseIsoDateTime(c.Bytes, t, hasDate, hasTime)) {
        WriteAsText(c);  // not a date: written as stored
        return;
      }
      break;
    case TVLCellKind::Date:
      if (!DayNumberToDate(c.Int, t.Year, t.Month, t.Day)) {
        WriteAsText(TVLCell{TVLCellKind::Integer, c.Int, 0, {}});
        return;
      }
      break;
    case TVLCellKind::Time:
      // A time of day only: a negative time or one of 24 hours or more has no such form, and
      // wrapping it round the day would write another time.
      if (c.Int < 0 || c.Int >= kMsPerDay)
        throw TVLError("Column \"" + SanitizeUtf8(col.Name) + "\" holds the time " + CellText(c) +
                       ", which is not a time of day (00:00:00 to 23:59:59) and has no form in "
                       "a data packet");
      t.Hour = static_cast<int>(c.Int / 3600000 % 24);
      t.Minute = static_cast<int>(c.Int / 60000 % 60);
      t.Second = static_cast<int>(c.Int / 1000 % 60);
      t.Millisecond = static_cast<int>(c.Int % 1000);
      break;
    case TVLCellKind::DateTime:
      if (c.Int < 0 || !DayNumberToDate(c.Int / kMsPerDay, t.Year, t.Month, t.Day)) {
        WriteAsText(TVLCell{TVLCellKind::Integer, c.Int, 0, {}});
        return;
      }
      t.Hour = static_cast<int>(c.Int % kMsPerDay / 3600000);
      t.Minute = static_cast<int>(c.Int / 60000 % 60);
      t.Second = static_cast<int>(c.Int / 1000 % 60);
      t.Millisecond = static_cast<int>(c.Int % 1000);
      break;
    default:  // numbers and blobs in a temporal column: written as stored
      WriteAsText(c);
      return;
  }
  Reserve(24);
  out = reinterpret_cast<char*>(FCur);
  if (col.Mode == mDate)
    out = FormatPacketDateTo(out, t.Year, t.Month, t.Day);
  else if (col.Mode == mTime)
    out = FormatPacketTimeTo(out, t.Hour, t.Minute, t.Second);
  else
    out = FormatPacketDateTimeTo(out, t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second,
                                 t.Millisecond);
  FCur = reinterpret_cast<std::uint8_t*>(out);
}

void TVLPacketWriter::Row(const TVLCell* ACells) {
  ++FRow;
  Put("<ROW ");
  for (std::size_t i = 0; i < FColumns.size(); ++i) {
    const TVLCell& c = ACells[i];
    if (c.Kind == TVLCellKind::Null) continue;
    const TColumnOut& col = FColumns[i];
    const std::size_t replaced = FReplaced;
    Put(col.Head);
    WriteValue(col, c);
    Put(col.Tail);
    if (FReplaced != replaced && replaced == 0) {
      FReplacedColumn = i;
      FReplacedRow = FRow;
    }
  }
  Put("/>");
}

void TVLPacketWriter::End() {
  Put("</ROWDATA></DATAPACKET>");
  if (FReplaced > 0)
    DatabaseLog("Data packet: " + std::to_string(FReplaced) +
                " character(s) that XML 1.0 cannot carry written as U+FFFD (the first in column "
                "\"" +
                SanitizeUtf8(FColumns[FReplacedColumn].Name) + "\", row " +
                std::to_string(FReplacedRow) + ")");
}

void TVLPacketWriter::Finish(TVLPacket& AOut) {
  if (!FChunks.empty()) FChunks.back().Used = static_cast<std::size_t>(FCur - FChunks.back().Data);
  AOut.Clear();
  AOut.FChunks = std::move(FChunks);
  FChunks.clear();
  FCur = FEnd = nullptr;
  FNextChunk = kFirstChunk;
  FTaken = 0;
}

void TVLPacketWriter::Finish(TBytes& AOut) {
  TVLPacket packet;
  Finish(packet);
  packet.Join(AOut);
}

// --- packet -----------------------------------------------------------------------------------

TVLPacket::TVLPacket(TVLPacket&& AOther) noexcept : FChunks(std::move(AOther.FChunks)) {
  AOther.FChunks.clear();
}

TVLPacket& TVLPacket::operator=(TVLPacket&& AOther) noexcept {
  if (this != &AOther) {
    Clear();
    FChunks = std::move(AOther.FChunks);
    AOther.FChunks.clear();
  }
  return *this;
}

void TVLPacket::Free(TChunk& AChunk) noexcept {
  if (AChunk.Data == nullptr) return;
  if (AChunk.Mapped)
    munmap(AChunk.Data, AChunk.Capacity);
  else
    std::free(AChunk.Data);
  AChunk.Data = nullptr;
}

std::size_t TVLPacket::Size() const noexcept {
  std::size_t n = 0;
  for (const auto& c : FChunks) n += c.Used;
  return n;
}

void TVLPacket::Join(TBytes& AOut) {
  AOut.clear();
  AOut.shrink_to_fit();
  AOut.reserve(Size());
  // Each chunk is released right after its copy: the packet is never held twice.
  for (auto& c : FChunks) {
    AOut.insert(AOut.end(), c.Data, c.Data + c.Used);
    Free(c);
  }
  FChunks.clear();
}

void TVLPacket::Clear() noexcept {
  for (auto& c : FChunks) Free(c);
  FChunks.clear();
}

}  // namespace velmora
