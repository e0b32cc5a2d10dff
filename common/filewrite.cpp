#include "common/filewrite.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/error.h"

namespace velmora {
namespace {

[[noreturn]] void Fail(const std::string& AWhat, const std::filesystem::path& AFileName, int AErr) {
  throw TVLError(AWhat + " '" + AFileName.string() + "': " + std::strerror(AErr), AErr);
}

// Closes the descriptor and removes the temporary file unless Keep() was called.
class TTempFile {
 public:
  TTempFile(int AFd, std::string AName) : FFd(AFd), FName(std::move(AName)) {}
  ~TTempFile() {
    if (FFd >= 0) ::close(FFd);
    if (!FKept && !FName.empty()) ::unlink(FName.c_str());
  }
  void SetName(std::string AName) { FName = std::move(AName); }
  int Fd() const { return FFd; }
  const std::string& Name() const { return FName; }
  int Close() {
    const int rc = ::close(FFd);
    FFd = -1;
    return rc;
  }
  void Keep() { FKept = true; }

 private:
  int FFd;
  std::string FName;
  bool FKept = false;
};

// Gives the unnamed file AFd a hidden temporary name in ADir (six random characters, a new draw
// when the name is taken); returns that name.
std::string LinkTempFile(int AFd, const std::filesystem::path& ADir,
                         const std::filesystem::path& AFileName) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string proc = "/proc/self/fd/" + std::to_string(AFd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint64_t r = 0;
    if (::getrandom(&r, sizeof r, 0) != sizeof r) r = static_cast<std::uint64_t>(::random());
    std::string name(kTempFilePrefix);
    for (int i = 0; i < 6; ++i, r /= 62) name += kChars[r % 62];
    const std::string path = (ADir / name).string();
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
      return path;
    if (errno != EEXIST) Fail("Cannot name the temporary file for", AFileName, errno);
  }
  Fail("Cannot name the temporary file for", AFileName, EEXIST);
}

}  // namespace

bool IsTempFileName(std::string_view AName) {
  if (AName.size() != kTempFilePrefix.size() + 6 || !AName.starts_with(kTempFilePrefix))
    return false;
  for (char c : AName.substr(kTempFilePrefix.size()))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

std::vector<std::filesystem::path> RemoveStaleTempFiles(const std::filesystem::path& AFolder) {
  namespace fs = std::filesystem;
  std::vector<fs::path> removed;
  std::error_code ec;
  fs::recursive_directory_iterator it(AFolder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!IsTempFileName(it->path().filename().string())) continue;
    std::error_code e;
    if (it->is_regular_file(e) && !it->is_symlink(e) && fs::remove(it->path(), e))
      removed.push_back(it->path());
  }
  return removed;
}

bool ReadFileIfExists(const std::filesystem::path& AFileName, std::string& AContent) {
  AContent.clear();
  const int fd = ::open(AFileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    Fail("Cannot open", AFileName, errno);
  }
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      Fail("Cannot read", AFileName, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  AContent = std::move(data);
  return true;
}

void WriteFileAtomic(const std::filesystem::path& ALinkOrFile, std::string_view AContent,
                     mode_t ANewMode, mode_t AClearMode) {
  // A symbolic link stays a link: the file it points to is the one replaced.
  std::filesystem::path AFileName = ALinkOrFile;
  std::error_code ec;
  if (std::filesystem::is_symlink(ALinkOrFile, ec)) {
    AFileName = std::filesystem::weakly_canonical(ALinkOrFile, ec);
    if (ec) Fail("Cannot resolve the link", ALinkOrFile, ec.value());
  }
  struct stat old {};
  const bool exists = ::stat(AFileName.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) Fail("Cannot replace", AFileName, EISDIR);

  std::filesystem::path dir = AFileName.parent_path();
  if (dir.empty()) dir = ".";
  // Unnamed while written; a file system without O_TMPFILE gets a named one.
  std::string tmpName;
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
      Fail("Cannot create a temporary file for", AFileName, errno);
    tmpName = (dir / (std::string(kTempFilePrefix) + "XXXXXX")).string();
    fd = ::mkostemp(tmpName.data(), O_CLOEXEC);
    if (fd < 0) Fail("Cannot create a temporary file for", AFileName, errno);
  }
  TTempFile tmp(fd, tmpName);

  if (exists) {
    // Keep owner and group when we may (root editing a service's file); a plain user cannot
    // give files away, and then the file simply becomes theirs.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM) {
      Fail("Cannot set the owner of", AFileName, errno);
    }
  } else {
    // A new file takes the folder's owner and group when we may (root setting up the home of a
    // service that runs as its own user), else at least its group (a member of the folder's
    // group), so the folder's owner can read and replace it.
    struct stat folder {};
    if (::stat(dir.c_str(), &folder) == 0 &&
        (folder.st_uid != ::geteuid() || folder.st_gid != ::getegid()) &&
        ::fchown(fd, folder.st_uid, folder.st_gid) != 0) {
      if (errno != EPERM) Fail("Cannot set the owner of", AFileName, errno);
      (void)::fchown(fd, static_cast<uid_t>(-1), folder.st_gid);
    }
  }
  if (::fchmod(fd, exists ? (old.st_mode & 07777 & ~AClearMode) : ANewMode) != 0) {
    Fail("Cannot set the permissions of", AFileName, errno);
  }
  const char* p = AContent.data();
  std::size_t left = AContent.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("Cannot write", AFileName, errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) Fail("Cannot flush", AFileName, errno);
  if (tmp.Name().empty()) tmp.SetName(LinkTempFile(fd, dir, AFileName));
  if (tmp.Close() != 0) Fail("Cannot close", AFileName, errno);
  if (::rename(tmp.Name().c_str(), AFileName.c_str()) != 0)
    Fail("Cannot replace", AFileName, errno);
  tmp.Keep();

  // Make the rename itself durable; a failure here does not undo the replacement.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace velmora

namespace velmora {

TVLFileStamp StampOf(const std::filesystem::path& AFileName) {
  TVLFileStamp s;
  s.Exists = ReadFileIfExists(AFileName, s.Content);
  return s;
}

TVLHomeLock::TVLHomeLock(const std::filesystem::path& AHome) {
  // The folder itself is locked: no file of its own is left behind, and every writer of the
  // folder's files, whatever its permissions on them, can open the folder.
  const std::filesystem::path& name = AHome;
  FFd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (FFd < 0) Fail("Cannot open the folder", name, errno);
  while (::flock(FFd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(FFd);
    FFd = -1;
    Fail("Cannot lock", name, err);
  }
}

TVLHomeLock::~TVLHomeLock() {
  if (FFd >= 0) ::close(FFd);
}

}  // namespace velmora
