#include "common/program.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "common/error.h"

namespace velmora {

std::filesystem::path ProgramFile() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw TVLError("Cannot find the program folder: " + ec.message(), ec.value());
  return exe;
}

std::filesystem::path ProgramFolder() {
  return ProgramFile().parent_path();
}

void NameThisThread(const char* AName) noexcept {
  char name[16];
  std::strncpy(name, AName, sizeof name - 1);
  name[sizeof name - 1] = '\0';
  pthread_setname_np(pthread_self(), name);
}

namespace {
// The kernel's struct sched_attr (its second version, 56 bytes): glibc has neither the type nor
// wrappers for sched_getattr and sched_setattr, and the kernel header clashes with <sched.h>.
struct TSchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;  // for the normal policy: the slice, in nanoseconds
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
  std::uint32_t sched_util_min;
  std::uint32_t sched_util_max;
};
static_assert(sizeof(TSchedAttr) == 56);
}  // namespace

void RequestShortSlice(std::chrono::microseconds ASlice) noexcept {
  TSchedAttr attr{};
  if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return;
  if (attr.sched_policy != SCHED_OTHER) return;  // batch, idle or real-time: left as it is
  attr.size = sizeof attr;
  attr.sched_flags = 0;
  attr.sched_runtime = static_cast<std::uint64_t>(ASlice.count()) * 1000;
  ::syscall(SYS_sched_setattr, 0, &attr, 0);
}

}  // namespace velmora
