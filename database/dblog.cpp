/*
 * Keeps one process-wide writer, and the owner that installed it, under a mutex. DatabaseLog
 * copies the shared pointer inside the lock and calls the writer after leaving it, so a writer
 * replaced or cleared in the meantime stays alive until its call returns.
 */
#include "database/dblog.h"

#include <memory>
#include <mutex>

namespace velmora {

namespace {

struct TLogState {
  std::mutex Lock;
  const void* Owner = nullptr;
  std::shared_ptr<const TVLDatabaseLogWriter> Writer;
};

TLogState& State() {
  static TLogState s;
  return s;
}

}  // namespace

void SetDatabaseLog(const void* AOwner, TVLDatabaseLogWriter AWriter) {
  auto w = std::make_shared<const TVLDatabaseLogWriter>(std::move(AWriter));
  TLogState& s = State();
  std::lock_guard lock(s.Lock);
  s.Owner = AOwner;
  s.Writer = std::move(w);
}

void ClearDatabaseLog(const void* AOwner) {
  TLogState& s = State();
  std::lock_guard lock(s.Lock);
  if (s.Owner != AOwner) return;
  s.Owner = nullptr;
  s.Writer.reset();
}

void DatabaseLog(std::string_view AText) noexcept {
  std::shared_ptr<const TVLDatabaseLogWriter> w;
  {
    TLogState& s = State();
    std::lock_guard lock(s.Lock);
    w = s.Writer;
  }
  // An installed but empty function counts as no writer.
  if (!w || !*w) return;
  try {
    (*w)(AText);
  } catch (...) {
    // a log line is never worth a failed fetch
  }
}

}  // namespace velmora
