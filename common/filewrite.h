// Whole-file reading and crash-safe replacement of the files the system writes itself (settings
// file, connection list).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Reads the whole file into AContent. Returns false (AContent emptied) when the file does not
// exist; any other failure (no permission, a folder, a read error) raises TVLError naming the file,
// with errno as the error number.
bool ReadFileIfExists(const std::filesystem::path& AFileName, std::string& AContent);

// Replaces AFileName with AContent: the bytes go to a new temporary file in the same folder, are
// flushed to disk and renamed over the old file, so a crash leaves either the old or the new file,
// never half of one. The temporary file has no name while it is written (O_TMPFILE; where the
// file system lacks it, a name as below), then gets a short hidden name (kTempFilePrefix and six
// characters) for the moment of the rename, so any name the folder allows can be written and a
// crash leaves no named temporary behind (RemoveStaleTempFiles clears what a crash left in the
// fallback's or that moment's window). An existing file's permission bits (and, where allowed,
// its owner and group) carry over; a new file gets ANewMode and, where allowed, the folder's
// owner and group (else just its group when the writer belongs to it). A symbolic link is kept
// and the file it points to is replaced. AClearMode bits are removed from the carried-over bits
// (a file that must stay private is tightened on its next write). Raises TVLError on failure;
// the old file is then
// untouched and no temporary file is left behind.
void WriteFileAtomic(const std::filesystem::path& ALinkOrFile, std::string_view AContent,
                     mode_t ANewMode = 0640, mode_t AClearMode = 0);

}  // namespace velmora

namespace velmora {

// The bytes a file held when it was read (Exists false: there was no file). An editor keeps the
// stamp of what it loaded and compares it with StampOf() before it writes, so that a change made
// by another program in between is never overwritten unseen.
struct TVLFileStamp {
  bool Exists = false;
  std::string Content;
  bool operator==(const TVLFileStamp&) const = default;
};
// Raises TVLError as ReadFileIfExists does.
TVLFileStamp StampOf(const std::filesystem::path& AFileName);

// An exclusive advisory lock (flock) on the folder AHome itself, held for the object's lifetime,
// that every writer of the settings file and the connection list takes around its
// read-modify-write. The constructor blocks until the lock is held; raises TVLError when the
// folder cannot be opened. The descriptor is close-on-exec.
class TVLHomeLock {
 public:
  explicit TVLHomeLock(const std::filesystem::path& AHome);
  ~TVLHomeLock();
  TVLHomeLock(const TVLHomeLock&) = delete;
  TVLHomeLock& operator=(const TVLHomeLock&) = delete;

 private:
  int FFd = -1;
};

// Start of the names of WriteFileAtomic's temporary files: ".vlup" and six letters or digits.
inline constexpr std::string_view kTempFilePrefix = ".vlup";
// True for a name WriteFileAtomic gives its temporary files.
bool IsTempFileName(std::string_view AName);
// Removes the temporary files a crash of WriteFileAtomic left in AFolder and its sub-folders
// (symbolic links are not followed); returns their paths. Failures are skipped silently.
std::vector<std::filesystem::path> RemoveStaleTempFiles(const std::filesystem::path& AFolder);

}  // namespace velmora
