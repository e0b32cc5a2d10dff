// Owner and group of the files the programs write into a home folder that belongs to another
// user (root configuring the home of the packaged service), and the default home folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/filewrite.h"
#include "common/homefolder.h"
#include "tests/support/files.h"

namespace velmora {
namespace {

using test::TTempDir;

struct TOwner {
  uid_t Uid;
  gid_t Gid;
  bool operator==(const TOwner&) const = default;
};

TOwner OwnerOf(const std::filesystem::path& APath) {
  struct stat st {};
  EXPECT_EQ(::lstat(APath.c_str(), &st), 0) << APath;
  return {st.st_uid, st.st_gid};
}

TEST(FileWrite, NewFileTakesTheFolderOwnerExistingFileKeepsItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  TTempDir dir;
  const TOwner folder{65534, 65534}, other{4321, 4322};
  ASSERT_EQ(::chown(dir.Path().c_str(), folder.Uid, folder.Gid), 0);
  WriteFileAtomic(dir / "new.ini", "[Setup]\n");
  EXPECT_EQ(OwnerOf(dir / "new.ini"), folder);
  EXPECT_EQ(test::ModeOf(dir / "new.ini"), 0640u);

  test::WriteAll(dir / "old.ini", "x");
  ASSERT_EQ(::chown((dir / "old.ini").c_str(), other.Uid, other.Gid), 0);
  WriteFileAtomic(dir / "old.ini", "y");
  EXPECT_EQ(OwnerOf(dir / "old.ini"), other);
  EXPECT_EQ(test::ReadAll(dir / "old.ini"), "y");

  // A folder of our own: nothing changes hands.
  TTempDir mine;
  WriteFileAtomic(mine / "a", "1");
  EXPECT_EQ(OwnerOf(mine / "a"), (TOwner{::geteuid(), ::getegid()}));
}

TEST(HomeFolder, SystemProgramFoldersUseThePackagedHome) {
  struct TCase {
    const char* Folder;
    bool System;
  };
  for (const TCase& c :
       {TCase{"/usr/bin", true}, TCase{"/usr/bin/", true}, TCase{"/usr/bin/.", true},
        TCase{"/usr/local/bin", true}, TCase{"/bin", true}, TCase{"/usr/sbin", true},
        TCase{"/opt/velmora3", false}, TCase{"/usr/bin/velmora", false},
        TCase{"/home/kim/velmora3/build/bin", false}, TCase{"/usr", false}}) {
    SCOPED_TRACE(c.Folder);
    EXPECT_EQ(IsSystemProgramFolder(c.Folder), c.System);
    EXPECT_EQ(DefaultHome(c.Folder), c.System ? PackagedHome() : std::filesystem::path(c.Folder));
  }
  EXPECT_EQ(PackagedHome(), "/var/lib/velmora3");
}

}  // namespace
}  // namespace velmora
