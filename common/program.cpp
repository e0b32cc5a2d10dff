#include "common/program.h"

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

}  // namespace velmora
