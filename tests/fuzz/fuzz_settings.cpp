// Fuzz target: the settings file reader and writer. The input is a whole settings file; every key
// of section Setup is read as text, integer and Boolean, a key is written and the file written
// back, and the result must read back with that key's new value.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/error.h"
#include "common/inifile.h"

using namespace velmora;

namespace {

const std::filesystem::path& Scratch() {
  static const std::filesystem::path dir = [] {
    // Memory-backed where the system has it: every write of the file is flushed to disk.
    std::string tmpl = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/velmora-fuzz-XXXXXX"
                                                                 : "/tmp/velmora-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const auto file = Scratch() / "Velmora3.ini";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(AData), static_cast<std::streamsize>(ASize));
  }
  TVLIniFile ini(file);
  for (const std::string& key : ini.ReadSection("Setup")) {
    ini.ReadString("Setup", key, "");
    ini.ReadInteger("Setup", key, 0);
    ini.ReadBool("Setup", key, false);
  }
  ini.SectionExists("setup");
  try {
    ini.WriteInteger("Setup", "Port", 12345);
    ini.DeleteKey("Setup", "KillTime");
    ini.UpdateFile();
  } catch (const TVLError&) {
    return 0;
  }
  TVLIniFile back(file);
  if (back.ReadInteger("Setup", "Port", 0) != 12345) std::abort();
  if (back.ValueExists("Setup", "KillTime")) std::abort();
  return 0;
}
