#include "common/codepage.h"

#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "common/error.h"

namespace velmora {
namespace {

std::mutex GNameLock;
std::string GName = kDefaultCodePage;  // guarded by GNameLock
std::atomic<unsigned> GGeneration{1};  // bumped by SetCodePage; invalidates per-thread converters

bool IsAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t Utf8SeqLen(std::string_view s, std::size_t i) {
  char32_t cp;
  return DecodeUtf8(s, i, cp);
}

// One iconv descriptor per direction and thread, reopened when the code page changes.
class TConverter {
 public:
  TConverter(bool AToAnsi) : FToAnsi(AToAnsi) {}
  ~TConverter() { Close(); }

  iconv_t Get() {
    const unsigned gen = GGeneration.load(std::memory_order_acquire);
    if (FCd == reinterpret_cast<iconv_t>(-1) || gen != FGeneration) {
      Close();
      std::string name;
      {
        std::lock_guard lock(GNameLock);
        name = GName;
      }
      FCd = FToAnsi ? iconv_open(name.c_str(), "UTF-8") : iconv_open("UTF-8", name.c_str());
      if (FCd == reinterpret_cast<iconv_t>(-1)) throw TVLError("Unknown code page: " + name);
      FGeneration = gen;
    }
    iconv(FCd, nullptr, nullptr, nullptr, nullptr);  // reset shift state
    return FCd;
  }

 private:
  void Close() {
    if (FCd != reinterpret_cast<iconv_t>(-1)) iconv_close(FCd);
    FCd = reinterpret_cast<iconv_t>(-1);
  }
  bool FToAnsi;
  iconv_t FCd = reinterpret_cast<iconv_t>(-1);
  unsigned FGeneration = 0;
};

// Converts AIn; a character that cannot be converted (or an invalid input sequence) becomes '?'
// in the output. AToAnsi decides how far to skip on a bad input character.
std::string Convert(iconv_t cd, std::string_view AIn, bool AToAnsi) {
  std::string out;
  out.resize(AIn.size() * 2 + 16);
  char* in = const_cast<char*>(AIn.data());
  std::size_t inLeft = AIn.size();
  std::size_t used = 0;
  while (inLeft > 0) {
    char* outp = out.data() + used;
    std::size_t outLeft = out.size() - used;
    const std::size_t rc = iconv(cd, &in, &inLeft, &outp, &outLeft);
    used = out.size() - outLeft;
    if (rc != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // EILSEQ or EINVAL: replace one input character by '?'.
    std::size_t skip = 1;
    if (AToAnsi) {
      const std::size_t off = AIn.size() - inLeft;
      const std::size_t len = Utf8SeqLen(AIn, off);
      skip = len ? len : 1;
    } else if (inLeft >= 2 && static_cast<unsigned char>(*in) >= 0x80) {
      skip = 1;  // a lone lead byte; the next byte is tried on its own
    }
    in += skip;
    inLeft -= skip;
    if (used + 1 > out.size()) out.resize(out.size() * 2);
    out[used++] = '?';
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  out.resize(used);
  return out;
}

thread_local TConverter GToAnsi(true);
thread_local TConverter GFromAnsi(false);

}  // namespace

std::size_t DecodeUtf8(std::string_view AText, std::size_t AIndex, char32_t& ACodePoint) noexcept {
  const auto b0 = static_cast<unsigned char>(AText[AIndex]);
  if (b0 < 0x80) {
    ACodePoint = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp;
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
  if (AIndex + len > AText.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(AText[AIndex + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  ACodePoint = cp;
  return len;
}

void SetCodePage(std::string_view AName) {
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
  return Convert(GToAnsi.Get(), AText, true);
}

std::string AnsiToUtf8(std::string_view ABytes) {
  if (IsAscii(ABytes)) return std::string(ABytes);
  return Convert(GFromAnsi.Get(), ABytes, false);
}

std::string SanitizeUtf8(std::string_view ABytes) {
  std::size_t i = 0;
  while (i < ABytes.size()) {
    const std::size_t len = Utf8SeqLen(ABytes, i);
    if (len == 0) break;
    i += len;
  }
  if (i == ABytes.size()) return std::string(ABytes);
  std::string out(ABytes.substr(0, i));
  while (i < ABytes.size()) {
    const std::size_t len = Utf8SeqLen(ABytes, i);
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

}  // namespace velmora
