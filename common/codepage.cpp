/*
 * Converts text between UTF-8 and one process-wide 8-bit code page, and decodes, repairs and
 * converts UTF-8 to UTF-16. The code page name is shared and guarded by GNameLock. SetCodePage
 * checks a new name with iconv, stores it and bumps a generation counter. Each thread keeps one
 * lazily opened converter per direction and reopens it when the generation changes. Pure ASCII
 * input bypasses iconv. TVLCharConverter wraps one iconv descriptor and replaces each input
 * character it cannot convert instead of failing.
 */
#include "common/codepage.h"

#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "common/error.h"

namespace velmora {
namespace {

std::mutex GNameLock;
std::string GName = kDefaultCodePage;  // guarded by GNameLock
std::atomic<unsigned> GGeneration{1};  // bumped by SetCodePage; invalidates per-thread converters

// ASCII text is returned unchanged, on the rule that the code page maps ASCII bytes to themselves.
bool IsAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// One converter per direction and thread, reopened when the code page changes.
class TConverter {
 public:
  TConverter(bool AToAnsi) : FToAnsi(AToAnsi) {}

  std::string Convert(std::string_view AIn) {
    // The generation is read before the name. If SetCodePage runs in between, the converter opens
    // the new name under the old generation and just reopens once more on the next call.
    const unsigned gen = GGeneration.load(std::memory_order_acquire);
    if (!FConv || gen != FGeneration) {
      FConv.reset();
      std::string name;
      {
        std::lock_guard lock(GNameLock);
        name = GName;
      }
      FConv = FToAnsi ? std::make_unique<TVLCharConverter>(name, "UTF-8")
                      : std::make_unique<TVLCharConverter>("UTF-8", name);
      // After a failure nothing stays open, so every later call retries the name and raises again.
      if (!FConv->Valid()) {
        FConv.reset();
        throw TVLError("Unknown code page: " + name);
      }
      FGeneration = gen;
    }
    return FConv->Convert(AIn, "?");
  }

 private:
  bool FToAnsi;
  std::unique_ptr<TVLCharConverter> FConv;
  unsigned FGeneration = 0;
};

// Per-thread converters mean the iconv descriptors, which carry conversion state, are never used
// by two threads at once.
thread_local TConverter GToAnsi(true);
thread_local TConverter GFromAnsi(false);

}  // namespace

// Returns the sequence length (1 to 4) and sets ACodePoint, or returns 0 for an invalid sequence;
// AIndex must be below the size. For example, E2 82 AC gives 2, then (2 << 6) | 0x02 = 0x82, then
// (0x82 << 6) | 0x2C = 0x20AC, with length 3.
std::size_t DecodeUtf8(std::string_view AText, std::size_t AIndex, char32_t& ACodePoint) noexcept {
  const auto b0 = static_cast<unsigned char>(AText[AIndex]);
  if (b0 < 0x80) {
    ACodePoint = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  // Leads C0 and C1 could only start overlong two-byte forms, so the range begins at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (AIndex + len > AText.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(AText[AIndex + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // These bounds reject overlong three- and four-byte forms, values above U+10FFFF from an F4
  // lead, and UTF-16 surrogates.
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  ACodePoint = cp;
  return len;
}

void SetCodePage(std::string_view AName) {
  // An empty name selects kDefaultCodePage. The probe only checks the UTF-8 to name direction, and
  // the new name is published only if the probe opens.
  const std::string name(AName.empty() ? kDefaultCodePage : AName);
  iconv_t probe = iconv_open(name.c_str(), "UTF-8");
  if (probe == reinterpret_cast<iconv_t>(-1)) throw TVLError("Unknown code page: " + name);
  iconv_close(probe);
  {
    std::lock_guard lock(GNameLock);
    GName = name;
  }
  GGeneration.fetch_add(1, std::memory_order_acq_rel);
}

std::string CodePage() {
  std::lock_guard lock(GNameLock);
  return GName;
}

std::string Utf8ToAnsi(std::string_view AText) {
  if (IsAscii(AText)) return std::string(AText);
  return GToAnsi.Convert(AText);
}

std::string AnsiToUtf8(std::string_view ABytes) {
  if (IsAscii(ABytes)) return std::string(ABytes);
  return GFromAnsi.Convert(ABytes);
}

// The first pass finds the first invalid byte, so valid input is copied without being rebuilt.
// Each invalid byte then becomes one U+FFFD; for example, "a\xFFb" becomes "a", EF BF BD, "b".
std::string SanitizeUtf8(std::string_view ABytes) {
  char32_t cp;
  std::size_t i = 0;
  while (i < ABytes.size()) {
    const std::size_t len = DecodeUtf8(ABytes, i, cp);
    if (len == 0) break;
    i += len;
  }
  if (i == ABytes.size()) return std::string(ABytes);
  std::string out(ABytes.substr(0, i));
  while (i < ABytes.size()) {
    const std::size_t len = DecodeUtf8(ABytes, i, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(ABytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Each invalid byte becomes U+FFFD. Code points above U+FFFF become surrogate pairs; for example,
// U+1F600 gives 0xF600, then 0xD800 + 0x3D = D83D and 0xDC00 + 0x200 = DE00.
std::u16string Utf8ToUtf16(std::string_view AText) {
  std::u16string out;
  out.reserve(AText.size());
  for (std::size_t i = 0; i < AText.size();) {
    char32_t cp = 0;
    const std::size_t n = DecodeUtf8(AText, i, cp);
    if (n == 0) {
      cp = 0xFFFD;
      ++i;
    } else {
      i += n;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// If iconv_open fails, FCd holds (iconv_t)-1, which Valid tests. FUtf8In is set only for the exact
// source name "UTF-8".
TVLCharConverter::TVLCharConverter(const std::string& ATo, const std::string& AFrom)
    : FCd(iconv_open(ATo.c_str(), AFrom.c_str())), FUtf8In(AFrom == "UTF-8") {}

TVLCharConverter::~TVLCharConverter() {
  if (Valid()) iconv_close(static_cast<iconv_t>(FCd));
}

bool TVLCharConverter::Valid() const noexcept {
  return FCd != reinterpret_cast<void*>(-1);
}

std::string TVLCharConverter::Convert(std::string_view AIn, std::string_view AReplacement) const {
  const auto cd = static_cast<iconv_t>(FCd);
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // reset shift state
  std::string out;
  // The starting size of twice the input plus 16 bytes is doubled whenever iconv reports E2BIG.
  out.resize(AIn.size() * 2 + 16);
  char* in = const_cast<char*>(AIn.data());
  std::size_t inLeft = AIn.size();
  std::size_t used = 0;
  while (inLeft > 0) {
    char* outp = out.data() + used;
    std::size_t outLeft = out.size() - used;
    const std::size_t rc = iconv(cd, &in, &inLeft, &outp, &outLeft);
    // The used count is taken before any resize, because resizing can move the buffer; outp is
    // rebuilt from it on each pass.
    used = out.size() - outLeft;
    // A result other than -1 means all input was converted.
    if (rc != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // EILSEQ or EINVAL: replace one input character and go on after it.
    std::size_t skip = 1;
    // For UTF-8 input, the whole bad sequence is skipped, so one bad character gives one
    // replacement rather than one per byte.
    if (FUtf8In) {
      char32_t cp;
      const std::size_t len = DecodeUtf8(AIn, AIn.size() - inLeft, cp);
      skip = len ? len : 1;
    }
    in += skip;
    inLeft -= skip;
    // Grows the buffer so that replace writes within the current size.
    if (out.size() - used < AReplacement.size()) out.resize(out.size() * 2 + AReplacement.size());
    out.replace(used, AReplacement.size(), AReplacement);
    used += AReplacement.size();
    // Resets the shift state before converting resumes after the skipped bytes.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  out.resize(used);
  return out;
}

}  // namespace velmora
