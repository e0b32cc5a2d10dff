#include "database/datapacket.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/codepage.h"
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

constexpr std::size_t kFirstChunk = 64 * 1024;
constexpr std::size_t kMaxChunk = 64 * 1024 * 1024;
constexpr std::size_t kMapThreshold = 1024 * 1024;

// --- escaping ---------------------------------------------------------------------------------

struct TEntity {
  const char* Text;
  std::size_t Len;
};

inline char* PutEntity(char* out, char c) noexcept {
  switch (c) {
    case '&':
      std::memcpy(out, "&amp;", 5);
      return out + 5;
    case '"':
      std::memcpy(out, "&quot;", 6);
      return out + 6;
    case '<':
      std::memcpy(out, "&lt;", 4);
      return out + 4;
    default:
      std::memcpy(out, "&gt;", 4);
      return out + 4;
  }
}

constexpr std::array<bool, 256> MakeSpecial() {
  std::array<bool, 256> t{};
  t['&'] = t['"'] = t['<'] = t['>'] = true;
  return t;
}
constexpr auto kSpecial = MakeSpecial();

// Per byte: the bytes it becomes (little-endian, up to 8) and how many of them count.
constexpr std::array<std::uint64_t, 256> MakeOut() {
  std::array<std::uint64_t, 256> t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = c;
  auto put = [&t](unsigned char c, const char* e) {
    std::uint64_t v = 0;
    for (int i = 0; e[i]; ++i)
      v |= static_cast<std::uint64_t>(static_cast<unsigned char>(e[i])) << (8 * i);
    t[c] = v;
  };
  put('&', "&amp;");
  put('"', "&quot;");
  put('<', "&lt;");
  put('>', "&gt;");
  return t;
}
constexpr auto kOut = MakeOut();

constexpr std::array<std::uint8_t, 256> MakeOutLen() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = 1;
  t['&'] = 5;
  t['"'] = 6;
  t['<'] = t['>'] = 4;
  return t;
}
constexpr auto kOutLen = MakeOutLen();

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

// The name as an attribute value: the four entities, and control characters as character
// references so that they survive attribute normalisation.
std::string AttrValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (kSpecial[u]) {
      char buf[8];
      out.append(buf, static_cast<std::size_t>(PutEntity(buf, c) - buf));
    } else if (u < 0x20) {
      out += "&#x";
      out += "0123456789ABCDEF"[u >> 4];
      out += "0123456789ABCDEF"[u & 15];
      out += ';';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// --- free functions ---------------------------------------------------------------------------

char* EscapeXmlTo(char* out, std::string_view s) noexcept {
  const char* p = s.data();
  const char* const e = p + s.size();
  const char* run = p;  // start of the bytes not yet copied
#if defined(__SSE2__)
  const __m128i amp = _mm_set1_epi8('&'), quot = _mm_set1_epi8('"');
  const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>');
  while (e - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, quot)),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(m));
    if (mask != 0) {
      // Text with entities comes in short runs: a byte loop over the block beats one memcpy
      // call per run.
      std::memcpy(out, run, static_cast<std::size_t>(p - run));
      out += p - run;
      for (int i = 0; i < 16; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        std::memcpy(out, &kOut[c], 8);  // the caller leaves 8 bytes of slack
        out += kOutLen[c];
      }
      run = p + 16;
    }
    p += 16;
  }
#endif
  for (; p < e; ++p) {
    if (kSpecial[static_cast<unsigned char>(*p)]) {
      std::memcpy(out, run, static_cast<std::size_t>(p - run));
      out = PutEntity(out + (p - run), *p);
      run = p + 1;
    }
  }
  std::memcpy(out, run, static_cast<std::size_t>(e - run));
  return out + (e - run);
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
  char digits[16];
  int nd = 0;
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits[nd++] = *p;
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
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
      std::string out;
      const std::int64_t ms = c.Int;
      t.Hour = static_cast<int>(ms / 3600000 % 24);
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
  for (auto& c : FChunks) {
    if (c.Mapped)
      munmap(c.Data, c.Capacity);
    else
      std::free(c.Data);
  }
  FChunks.clear();
  FCur = FEnd = nullptr;
  FNextChunk = kFirstChunk;
}

void TVLPacketWriter::NewChunk(std::size_t AMin) {
  if (!FChunks.empty()) FChunks.back().Used = static_cast<std::size_t>(FCur - FChunks.back().Data);
  const std::size_t cap = std::max(AMin, FNextChunk);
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

void TVLPacketWriter::Begin(std::span<const TVLColumn> AColumns) {
  FColumns.clear();
  Put("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<DATAPACKET Version=\"2.0\"><METADATA><FIELDS>");
  std::vector<std::string> used;
  for (std::size_t i = 0; i < AColumns.size(); ++i) {
    const TVLColumn& c = AColumns[i];
    Put("<FIELD attrname=\"");
    Put(AttrValue(c.Name));
    Put("\" ");
    Put(TypePiece(c.DataType, FFlavor));
    if ((c.DataType == ftString || c.DataType == ftWideString) && c.FixedChar)
      Put("SUBTYPE=\"FixedChar\" ");
    Put(c.Required ? "required=\"true\" " : "required=\"false\" ");
    Put("WIDTH=\"");
    char buf[24];
    Put(std::string_view(buf, static_cast<std::size_t>(PutInt(buf, c.Size) - buf)));
    Put("\"/>");

    // ROW attribute names must be XML names and distinct within the element.
    std::string name = XmlAttributeName(c.Name);
    if (std::find(used.begin(), used.end(), name) != used.end()) {
      for (int k = 1;; ++k) {
        std::string candidate = name + "_" + std::to_string(k);
        if (std::find(used.begin(), used.end(), candidate) == used.end()) {
          name = std::move(candidate);
          break;
        }
      }
    }
    used.push_back(name);
    FColumns.push_back(TColumnOut{static_cast<std::uint8_t>(ModeOf(c.DataType, FFlavor)),
                                  name + "=\"", i + 1 < AColumns.size() ? "\" " : "\""});
  }
  Put("</FIELDS><PARAMS LCID=\"0\"/></METADATA><ROWDATA>");
}

void TVLPacketWriter::WriteAsText(const TVLCell& c) {
  switch (c.Kind) {
    case TVLCellKind::Text:
    case TVLCellKind::Blob:
      Reserve(c.Bytes.size() * 6 + 8);
      FCur = reinterpret_cast<std::uint8_t*>(EscapeXmlTo(reinterpret_cast<char*>(FCur), c.Bytes));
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
  Put("<ROW ");
  for (std::size_t i = 0; i < FColumns.size(); ++i) {
    const TVLCell& c = ACells[i];
    if (c.Kind == TVLCellKind::Null) continue;
    const TColumnOut& col = FColumns[i];
    Put(col.Head);
    WriteValue(col, c);
    Put(col.Tail);
  }
  Put("/>");
}

void TVLPacketWriter::End() {
  Put("</ROWDATA></DATAPACKET>");
}

void TVLPacketWriter::Finish(TBytes& AOut) {
  if (!FChunks.empty()) FChunks.back().Used = static_cast<std::size_t>(FCur - FChunks.back().Data);
  AOut.clear();
  AOut.shrink_to_fit();
  std::size_t total = 0;
  for (const auto& c : FChunks) total += c.Used;
  AOut.reserve(total);
  // Each chunk is released right after its copy: the packet is never held twice.
  for (auto& c : FChunks) {
    AOut.insert(AOut.end(), c.Data, c.Data + c.Used);
    if (c.Mapped)
      munmap(c.Data, c.Capacity);
    else
      std::free(c.Data);
    c.Data = nullptr;
  }
  FChunks.clear();
  FCur = FEnd = nullptr;
  FNextChunk = kFirstChunk;
}

}  // namespace velmora
