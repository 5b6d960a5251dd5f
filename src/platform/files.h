// Whole-file reading and crash-safe whole-file replacement.
//
// Client applications' configuration files belong to the user: a rewrite
// must never leave a half-written file behind, so every write goes to a
// temporary file in the same folder and is renamed over the target only
// once its bytes are on disk.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kes {

// The cause carried by errors about a file that does not exist; find it
// with err.Is(ErrNotExist()).
const Error& ErrNotExist();

// "<op> <path>: <system error text>", e.g. "open /x: permission denied".
// ENOENT wraps ErrNotExist().
Error FileError(std::string_view op, std::string_view path, int errno_value);

// Whether anything is at path (links followed): "stat <path>: <cause>"
// when not.
Status CheckExists(const std::string& path);

// Whether path is a program the system's package manager installed: a
// regular file itself (not a link to one), executable, owned by `owner`
// (root, uid 0, for the packages; tests name their own). Fails with
// "<path> is not a regular file", "... is not executable", "... is not
// owned by root" (or "by uid <n>"), or the stat error.
Status CheckPackagedProgram(const std::string& path, uid_t owner);

// mkdir -p: creates every missing folder of path with the given mode.
Status MakeFolders(const std::string& path, mode_t mode);

// Writes bytes to a new file (mode 0600) that must not exist yet, and
// flushes it to disk; on failure no file remains.
Status WriteNewFile(const std::string& path, std::string_view bytes);

// Keeps the file's present bytes under `base` (or `base`-1, -2, ... when
// taken): a hard link where the file system has them, else a copy of at
// most max_bytes. The name used.
Result<std::string> KeepFileAside(const std::string& path, const std::string& base, std::size_t max_bytes);

// Files larger than this are refused by ReadFile unless told otherwise.
inline constexpr std::size_t kDefaultMaxFileBytes = 16 * 1024 * 1024;

// Reads a whole regular file. Folders, devices and pipes are refused
// without blocking, and so is a file larger than max_bytes.
Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes = kDefaultMaxFileBytes);

// Replaces the file at path with bytes, all or nothing: a temporary file
// next to the target is written, flushed to disk and renamed over it, then
// the folder is flushed. A symbolic link is followed to the file it names,
// which is replaced while the link stays. The target's permission bits (and,
// where allowed, its owner) are kept; a new file gets default_mode, less the
// process's file-creation mask. On failure the target is left untouched
// and no temporary file remains.
Status AtomicWriteFile(const std::string& path, std::string_view bytes, mode_t default_mode);

// Temporary files of these writes are named
// ".<name>.kestrune-tmp-<8 hex digits>" beside the file they replace, and
// are readable by their owner only until the bytes are in. This is that
// name without its digits.
std::string TempFilePrefix(std::string_view base);

// What a killed process leaves of those writes: removes the temporary
// files beside path (and beside the file a link at path names), only
// regular files of this user with that very name, never following a link.
// The paths removed.
Result<std::vector<std::string>> RemoveStaleTemporaries(const std::string& path);
// The same for every file of a folder this program alone writes.
Result<std::vector<std::string>> RemoveStaleTemporariesIn(const std::string& dir);

// One version of a file as read: its bytes and what tells this version
// apart from a later one on disk (a rename over it gives another inode, a
// write in place another modification time or size).
struct FileVersion {
  std::string Bytes;
  dev_t Device = 0;
  ino_t Inode = 0;
  struct timespec Modified = {};
  off_t Size = 0;
  mode_t Mode = 0;
  uid_t Owner = 0;
  gid_t Group = 0;
};

// Reads a whole regular file (links followed) as ReadFile does, with its
// version.
Result<FileVersion> ReadFileVersion(const std::string& path, std::size_t max_bytes = kDefaultMaxFileBytes);

// Compare and swap: replaces the file at path with bytes, as
// AtomicWriteFile does (same folder, owner and mode kept), only while it
// still is the version read. false, with nothing written, when another
// writer got there first: the caller reads the file again and redoes its
// edit on the new bytes.
Result<bool> ReplaceFileIfUnchanged(const std::string& path, const FileVersion& read, std::string_view bytes);

// An advisory lock on a file (flock), held for as long as this lives. One
// process at a time holds it; the system drops it when the process ends.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

// Takes the lock of the file at path (created 0600 when missing) without
// waiting: nullptr when another holder has it.
Result<std::unique_ptr<FileLock>> TryLockFile(const std::string& path);

}  // namespace kes
