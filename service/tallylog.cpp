/*
 * Builds log entries (local timestamp, escaped text, optional framed error block) and appends them
 * to a per-day file in the program folder's Log directory. TTallyLog keeps one open descriptor.
 * AddLog converts the text to the 8-bit code page, then under FLock compares the date from Now()
 * with FLogDate, reopens the file when the day changed or an earlier open failed, and writes the
 * entry. File errors and exceptions are swallowed, so a lost entry never reaches the caller.
 */
#include "service/tallylog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/codepage.h"

namespace velmora {

const std::string kLogRule = "# " + std::string(126, '-');

namespace {

std::tm LocalTm(TLogTime ATime) {
  const std::time_t t = std::chrono::system_clock::to_time_t(ATime);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string Format(TLogTime ATime, const char* AFormat) {
  const std::tm tm = LocalTm(ATime);
  char buf[32];
  // strftime returns 0 when the result does not fit in 32 bytes, giving an empty string; the two
  // formats used here need 19 and 8 characters.
  const std::size_t n = std::strftime(buf, sizeof buf, AFormat, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string FormatLogTime(TLogTime ATime) {
  return Format(ATime, "%Y-%m-%d %H:%M:%S");
}

std::string FormatLogDate(TLogTime ATime) {
  return Format(ATime, "%Y%m%d");
}

namespace {

// True when AText starts like an entry: "yyyy-mm-dd hh:nn:ss".
bool LooksLikeEntry(std::string_view AText) {
  constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  if (AText.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char c = AText[i];
    // A 'd' position needs a digit; every other position needs exactly the character shown.
    if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return false;
  }
  return true;
}

void AppendEscaped(std::string& AOut, unsigned char AChar) {
  static const char kHex[] = "0123456789ABCDEF";
  switch (AChar) {
    case '\r':
      AOut += "\\r";
      break;
    case '\n':
      AOut += "\\n";
      break;
    default:
      AOut += "\\x";
      AOut += kHex[AChar >> 4];
      // For example, byte 0x1B has high nibble 1 and low nibble B, so it becomes \x1B.
      AOut += kHex[AChar & 15];
  }
}

}  // namespace

std::string EscapeLogText(std::string_view AText, bool AKeepLineBreaks) {
  std::string out;
  out.reserve(AText.size());
  for (std::size_t i = 0; i < AText.size(); ++i) {
    const auto c = static_cast<unsigned char>(AText[i]);
    // Printable ASCII and every byte from 0x80 up, such as parts of UTF-8 sequences, pass
    // unchanged. Only C0 controls and DEL go further.
    if (c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
      continue;
    }
    if (c == '\t') {
      out += '\t';
      continue;
    }
    if (AKeepLineBreaks && (c == '\r' || c == '\n')) {
      std::size_t next = i + 1;
      // CR LF counts as one break. For "a\r\nb", next ends on b, the pair becomes one CR LF, and i
      // is set so the loop resumes at b. A lone CR or LF also becomes CR LF.
      if (c == '\r' && next < AText.size() && AText[next] == '\n') ++next;
      // A break followed by something shaped like a timestamp is escaped instead, so the next line
      // cannot pass for a new entry.
      if (!LooksLikeEntry(AText.substr(next))) {
        out += "\r\n";
        i = next - 1;
        continue;
      }
    }
    AppendEscaped(out, c);
  }
  return out;
}

std::string FormatLogEntry(TLogTime ATime, std::string_view AText, std::string_view AError,
                           std::int32_t AErrorNo) {
  std::string s = FormatLogTime(ATime);
  s += " - ";
  // Line breaks in the entry text are escaped, so the entry's first line always begins with its
  // own timestamp.
  s += EscapeLogText(AText, false);
  if (!AError.empty()) {
    s += "\r\n";
    s += kLogRule;
    s += "\r\n";
    if (AErrorNo != 0) {
      s += "Error No. ";
      s += std::to_string(AErrorNo);
      s += "\r\n";
    }
    s += EscapeLogText(AError, true);
    s += "\r\n";
    s += kLogRule;
  }
  return s;
}

TTallyLog::TTallyLog(const std::filesystem::path& AProgramFolder, std::string ALogName,
                     TLogClock AClock)
    : FLogName(std::move(ALogName)), FPath(AProgramFolder / "Log"), FClock(std::move(AClock)) {
  // FLogDate must be set before OpenFile, which builds the file name from it.
  FLogDate = FormatLogDate(Now());
  OpenFile();
}

TTallyLog::~TTallyLog() {
  CloseFile();
}

TLogTime TTallyLog::Now() const {
  return FClock ? FClock() : std::chrono::system_clock::now();
}

std::filesystem::path TTallyLog::FileName() const {
  std::lock_guard lock(FLock);
  return FPath / (FLogName + "_" + FLogDate + ".log");
}

void TTallyLog::OpenFile() noexcept {
  try {
    // One level only: the program folder is expected to exist.
    if (::mkdir(FPath.c_str(), 0750) != 0 && errno != EEXIST) return;
    const auto name = FPath / (FLogName + "_" + FLogDate + ".log");
    // O_APPEND: every write lands at the end, also when another process appends to the file.
    FHND = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  } catch (...) {
    // Building the path can throw, for example on allocation; that counts as no file.
    FHND = -1;
  }
}

void TTallyLog::CloseFile() noexcept {
  if (FHND >= 0) ::close(FHND);
  FHND = -1;
}

void TTallyLog::AddLog(std::string_view ALog) noexcept {
  try {
    // The conversion runs before FLock is taken, so the lock covers only the date check, the file
    // switch and the write.
    std::string bytes = Utf8ToAnsi(ALog);
    bytes += "\r\n";
    std::lock_guard lock(FLock);
    // Because the date is checked on each entry, the first entry after local midnight closes the
    // old file and opens one named by the new date.
    const std::string today = FormatLogDate(Now());
    if (today != FLogDate) {
      FLogDate = today;
      CloseFile();
      OpenFile();
    } else if (FHND < 0) {
      OpenFile();
    }
    if (FHND < 0) return;
    // One write per entry; the loop only continues a write the kernel cut short.
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      const ssize_t n = ::write(FHND, p, left);
      if (n < 0) {
        // An interrupted write is retried. Any other error drops the rest of the entry.
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  } catch (...) {
    // Logging never raises to its caller.
  }
}

}  // namespace velmora
