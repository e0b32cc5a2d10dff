// ClientPath, the confinement of G and P file names to the public or private folder, against a
// real folder with symbolic links that lead out of it and within it.
#include "service/clientpath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "tests/support/service.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(ClientPath, HostileNamesTable) {
  test::TTempDir dir;
  const fs::path files = dir / "Files";
  const fs::path outside = dir / "outside";
  fs::create_directories(files / "sub");
  fs::create_directories(outside);
  test::WriteAll(files / "a.txt", "a");
  test::WriteAll(files / "sub" / "b.txt", "b");
  test::WriteAll(outside / "secret.txt", "s");
  fs::create_directory_symlink(outside, files / "out");
  fs::create_directory_symlink(files / "sub", files / "in");
  fs::create_symlink(outside / "secret.txt", files / "link.txt");
  fs::create_symlink(files / "a.txt", files / "alias.txt");
  const std::string folder = files.string() + "/";

  struct TCase {
    std::string Name;
    bool Allowed;
    std::string Why;  // start of the reason of a refused name
  };
  const TCase cases[] = {
      {"a.txt", true, ""},
      {"sub\\b.txt", true, ""},
      {"sub/b.txt", true, ""},
      {"new\\c.txt", true, ""},  // a missing folder: P creates it
      {".\\a.txt", true, ""},
      {"sub\\\\b.txt", true, ""},
      {"...", true, ""},  // a name, not a parent reference
      {"..a", true, ""},
      {"in\\b.txt", true, ""},  // a link that stays inside
      {"alias.txt", true, ""},  // likewise
      {"%2e%2e\\x", true, ""},  // no decoding of any kind
      {"..", false, "\"..\" parts"},
      {"..\\Velmora3.ini", false, "\"..\" parts"},
      {"../Velmora3.ini", false, "\"..\" parts"},
      {"sub\\..\\a.txt", false, "\"..\" parts"},  // refused even where it would stay inside
      {"sub\\..\\..\\outside\\secret.txt", false, "\"..\" parts"},
      {"sub\\..", false, "\"..\" parts"},
      {"/etc/passwd", false, "absolute names"},
      {"\\etc\\passwd", false, "absolute names"},
      {"\\\\server\\share\\x", false, "absolute names"},
      {"C:\\Windows\\win.ini", false, "drive letters"},
      {"c:x", false, "drive letters"},
      {std::string("a\0b", 3), false, "the name holds a NUL byte"},
      {std::string("a.txt\0..", 8), false, "the name holds a NUL byte"},
      {"out\\secret.txt", false, "the name leads outside"},
      {"out", false, "the name leads outside"},
      {"out\\new.txt", false, "the name leads outside"},
      {"link.txt", false, "the name leads outside"},
      {"in\\..\\..\\x", false, "\"..\" parts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string path, why;
    const bool allowed = ClientPath(folder, c.Name, path, why);
    EXPECT_EQ(allowed, c.Allowed) << why;
    if (!c.Allowed) {
      EXPECT_EQ(why.rfind(c.Why, 0), 0u) << why;
    }
    // The path names the client's name below the folder, "/"-separated, refused or not (the log
    // shows it).
    std::string expected = c.Name;
    std::replace(expected.begin(), expected.end(), '\\', '/');
    EXPECT_EQ(path, folder + expected);
  }
}

}  // namespace
}  // namespace velmora
