#include "common/program.h"

#include <pthread.h>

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

}  // namespace velmora
