// The service's daily log: one plain-text file per local calendar day,
// <program folder>/Log/<name>_yyyymmdd.log, entries in the 8-bit code page ended by CR LF.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace velmora {

using TLogTime = std::chrono::system_clock::time_point;
// Source of "now" for the log; the default is the system clock. Tests inject their own to cross
// midnight. Called from any thread that logs, so it must be thread-safe.
using TLogClock = std::function<TLogTime()>;

// The 128-character rule that frames the error block of an entry: "# " and 126 hyphens.
extern const std::string kLogRule;

// "yyyy-mm-dd hh:nn:ss" in local time.
std::string FormatLogTime(TLogTime ATime);
// "yyyymmdd" in local time.
std::string FormatLogDate(TLogTime ATime);

// AText with its control characters escaped, so that text from a client can never forge a log
// entry: CR, LF and the other control characters (all but tab) become \r, \n and \xHH. With
// AKeepLineBreaks (error texts, which may hold lines of their own) a line break stays, as CR LF,
// unless the line after it would begin like an entry (a "yyyy-mm-dd hh:nn:ss" timestamp).
std::string EscapeLogText(std::string_view AText, bool AKeepLineBreaks);

// The text of one entry as WriteLog builds it, without the final CR LF; the entry text and the
// error text pass EscapeLogText (the error text keeping its line breaks):
//   timestamp " - " AText
// and, when AError is not empty, CR LF, the rule, CR LF, "Error No. n" CR LF (only when
// AErrorNo != 0), AError, CR LF, the rule.
std::string FormatLogEntry(TLogTime ATime, std::string_view AText, std::string_view AError,
                           std::int32_t AErrorNo);

// Owns the open file of the current day and appends entries to it.
//
// Thread safety: AddLog may be called from any thread; one lock covers the date check, the file
// switch and the write, so entries never interleave. The object itself must outlive every writer.
// Errors: file errors (folder not creatable, file not openable, failed write) never raise; the
// entry is lost and the caller carries on. While no file is open, every entry retries the open.
class TTallyLog {
 public:
  // Opens (creating when needed) AProgramFolder/Log/ALogName_yyyymmdd.log for today. The folder
  // "Log" is created one level deep; AProgramFolder itself must exist.
  TTallyLog(const std::filesystem::path& AProgramFolder, std::string ALogName,
            TLogClock AClock = {});
  ~TTallyLog();
  TTallyLog(const TTallyLog&) = delete;
  TTallyLog& operator=(const TTallyLog&) = delete;

  // Appends ALog (UTF-8) converted to the 8-bit code page, plus CR LF, in one write.
  void AddLog(std::string_view ALog) noexcept;

  // The log's notion of now (the injected clock or the system clock).
  TLogTime Now() const;

  // Path of the file for the current FLogDate (whether or not it could be opened).
  std::filesystem::path FileName() const;
  const std::filesystem::path& Folder() const { return FPath; }

 private:
  void OpenFile() noexcept;  // caller holds FLock (or is the constructor)
  void CloseFile() noexcept;

  int FHND = -1;
  mutable std::mutex FLock;
  std::string FLogDate;
  std::string FLogName;
  std::filesystem::path FPath;
  TLogClock FClock;
};

}  // namespace velmora
