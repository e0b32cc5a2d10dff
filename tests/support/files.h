// Test support: temporary folders and whole-file access.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace velmora::test {

// A fresh folder below TMPDIR, removed with everything in it when the object goes.
class TTempDir {
 public:
  TTempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/velmora-test-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    FPath = tmpl;
  }
  ~TTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
  }
  const std::filesystem::path& Path() const { return FPath; }
  std::filesystem::path operator/(const std::string& AName) const { return FPath / AName; }

 private:
  std::filesystem::path FPath;
};

inline std::string ReadAll(const std::filesystem::path& AFile) {
  std::ifstream in(AFile, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteAll(const std::filesystem::path& AFile, const std::string& AContent) {
  std::ofstream out(AFile, std::ios::binary | std::ios::trunc);
  out << AContent;
}

inline unsigned ModeOf(const std::filesystem::path& AFile) {
  struct stat st {};
  ::stat(AFile.c_str(), &st);
  return st.st_mode & 07777;
}

inline unsigned CurrentUmask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// Names of the entries of a folder, to check that no temporary file was left behind.
inline std::size_t EntryCount(const std::filesystem::path& ADir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(ADir)) ++n;
  return n;
}

}  // namespace velmora::test
