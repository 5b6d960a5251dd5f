#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include "platform/errno_text.h"
#include "platform/fd_closer.h"

namespace kes {
namespace {

constexpr int kMaxLinkHops = 40;
constexpr int kMaxTempAttempts = 100;

std::string dirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links from path to the file they finally name, which may
// not exist yet. Relative link targets are taken from the link's folder.
Result<std::string> resolveLinks(const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;
      return std::unexpected(FileError("lstat", current, errno));
    }
    if (!S_ISLNK(st.st_mode)) return current;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(FileError("readlink", current, errno));
    // A link that grew between lstat and readlink is read again next hop.
    if (static_cast<size_t>(n) >= target.size()) continue;
    target.resize(static_cast<size_t>(n));
    if (target.empty()) return std::unexpected(FileError("readlink", current, ENOENT));
    current = target[0] == '/' ? target : dirName(current) + "/" + target;
  }
  return std::unexpected(FileError("open", path, ELOOP));
}

constexpr std::size_t kTempSuffixLength = 8;

std::string tempSuffix() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  unsigned value = rd() ^ (counter.fetch_add(1) * 2654435761u) ^ static_cast<unsigned>(::getpid());
  return fmt::format("{:08x}", value);
}

bool isTempSuffix(std::string_view text) {
  return text.size() == kTempSuffixLength &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Removes this program's leftovers in one folder, opened without following
// a link: regular files of this user whose name is a temporary one of base
// (of any name when base is empty).
Status removeTempsIn(const std::string& dir, std::string_view base, std::vector<std::string>& removed) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return Ok();
    return std::unexpected(FileError("open", dir, errno));
  }
  DIR* folder = ::fdopendir(dfd);
  if (folder == nullptr) {
    const int err = errno;
    ::close(dfd);
    return std::unexpected(FileError("open", dir, err));
  }
  const std::string prefix = base.empty() ? std::string() : TempFilePrefix(base);
  constexpr std::string_view kMark = ".kestrune-tmp-";
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(folder)) {
    const std::string_view name = entry->d_name;
    if (name.size() <= kMark.size() + kTempSuffixLength || name[0] != '.') continue;
    if (!isTempSuffix(name.substr(name.size() - kTempSuffixLength))) continue;
    const std::string_view head = name.substr(0, name.size() - kTempSuffixLength);
    if (prefix.empty() ? !head.ends_with(kMark) : head != prefix) continue;
    names.emplace_back(name);
  }
  for (const std::string& name : names) {
    struct stat st{};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::unlinkat(dfd, name.c_str(), 0) == 0) removed.push_back(dir + "/" + name);
  }
  ::closedir(folder);
  return Ok();
}

Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Flushes a folder's entries so that a rename in it survives a crash.
// Some file systems cannot flush folders; that is not worth a failure.
Status syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileError("open", dir, errno));
  FdCloser closer(fd);
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP && errno != EROFS) {
    return std::unexpected(FileError("sync", dir, errno));
  }
  return Ok();
}

struct TempFile {
  std::string path;
  int fd = -1;
};

// The process's file-creation mask, read without changing it (umask()
// would, for a moment, for every thread).
mode_t currentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Umask:")) continue;
    return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8)) & 0777;
  }
  return 022;
}

// Temporary files are private from their first byte, whatever the mode the
// file they replace has: a copy left by a killed process holds the same
// tokens the file does.
Result<TempFile> createTemp(const std::string& dir, const std::string& base) {
  for (int attempt = 0; attempt < kMaxTempAttempts; ++attempt) {
    std::string path = fmt::format("{}/{}{}", dir, TempFilePrefix(base), tempSuffix());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return TempFile{std::move(path), fd};
    if (errno != EEXIST) return std::unexpected(FileError("create temporary file in", dir, errno));
  }
  return std::unexpected(FileError("create temporary file in", dir, EEXIST));
}

// Writes and flushes the temporary file; the caller removes it on failure.
// The target's mode (or a new file's) is given only once the bytes are
// written, just before the rename.
Status fillTemp(FdCloser& fd, const std::string& tmp_path, std::string_view bytes, const struct stat* existing,
                mode_t new_mode = 0600) {
  KES_TRY(writeAll(fd.get(), bytes, tmp_path));
  const mode_t mode = existing != nullptr ? existing->st_mode & 07777 : new_mode & ~currentUmask() & 07777;
  // Keeping the owner only works with the right privileges; without them
  // the file simply becomes ours, as any rewrite by us would.
  if (existing != nullptr && (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid())) {
    (void)::fchown(fd.get(), existing->st_uid, existing->st_gid);
  }
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(FileError("chmod", tmp_path, errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(FileError("sync", tmp_path, errno));
  if (fd.close() != 0) return std::unexpected(FileError("close", tmp_path, errno));
  return Ok();
}

}  // namespace

std::string TempFilePrefix(std::string_view base) { return fmt::format(".{}.kestrune-tmp-", base); }

Result<std::vector<std::string>> RemoveStaleTemporaries(const std::string& path) {
  std::vector<std::string> removed;
  KES_TRY(removeTempsIn(dirName(path), baseName(path), removed));
  // A link's file is written in its own folder.
  if (auto target = resolveLinks(path); target && *target != path) {
    KES_TRY(removeTempsIn(dirName(*target), baseName(*target), removed));
  }
  return removed;
}

Result<std::vector<std::string>> RemoveStaleTemporariesIn(const std::string& dir) {
  std::vector<std::string> removed;
  KES_TRY(removeTempsIn(dir, {}, removed));
  return removed;
}

const Error& ErrNotExist() {
  static const Error sentinel = Error::Sentinel("no such file or directory");
  return sentinel;
}

Error FileError(std::string_view op, std::string_view path, int errno_value) {
  std::string prefix = fmt::format("{} {}", op, path);
  if (errno_value == ENOENT) return Error::Wrap(std::move(prefix), ErrNotExist());
  return Error::Wrap(std::move(prefix), Error::New(ErrnoTextLowered(errno_value)));
}

Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes) {
  // Non-blocking so that a pipe in place of a file cannot stall the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(FileError("open", path, errno));
  FdCloser closer(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(FileError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(FileError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return FailWrap(fmt::format("read {}", path), Error::New("not a regular file"));
  if (static_cast<std::size_t>(st.st_size) > max_bytes) {
    return FailWrap(fmt::format("read {}", path), Error::New("file is too large"));
  }
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError("read", path, errno));
    }
    if (n == 0) break;
    // The file may grow while we read it; the bound still holds.
    if (data.size() + static_cast<std::size_t>(n) > max_bytes) {
      return FailWrap(fmt::format("read {}", path), Error::New("file is too large"));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

Status AtomicWriteFile(const std::string& path, std::string_view bytes, mode_t default_mode) {
  std::string target = KES_TRY(resolveLinks(path));
  struct stat st;
  bool exists = ::stat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return std::unexpected(FileError("stat", target, errno));
  if (exists && S_ISDIR(st.st_mode)) return std::unexpected(FileError("open", target, EISDIR));

  const std::string dir = dirName(target);
  TempFile tmp = KES_TRY(createTemp(dir, baseName(target)));
  FdCloser fd(tmp.fd);
  Status filled = fillTemp(fd, tmp.path, bytes, exists ? &st : nullptr, default_mode);
  if (!filled) {
    ::unlink(tmp.path.c_str());
    return filled;
  }
  if (::rename(tmp.path.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.path.c_str());
    return std::unexpected(FileError("rename", target, err));
  }
  return syncDir(dir);
}

namespace {

bool sameVersion(const struct stat& st, const FileVersion& v) {
  return st.st_dev == v.Device && st.st_ino == v.Inode && st.st_size == v.Size &&
         st.st_mtim.tv_sec == v.Modified.tv_sec && st.st_mtim.tv_nsec == v.Modified.tv_nsec;
}

// Whether target still holds exactly the version read: the same bytes, then
// the same inode, size and modification time (checked last, right before
// the rename).
Result<bool> stillHolds(const std::string& target, const FileVersion& read) {
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(FileError("stat", target, errno));
  }
  if (!sameVersion(st, read)) return false;
  auto now = ReadFile(target, 2 * static_cast<std::size_t>(read.Size) + 4096);
  if (!now) {
    if (now.error().Is(ErrNotExist())) return false;
    return std::unexpected(now.error());
  }
  if (*now != read.Bytes) return false;
  if (::stat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(FileError("stat", target, errno));
  }
  return sameVersion(st, read);
}

// Puts tmp in place of target. Where the system can swap two names in one
// step, the file swapped out is checked to be the version read: a writer
// that renamed its own file over target after the last check then gets it
// back at once (swapped again) instead of losing it. false when that
// happened.
Result<bool> swapInto(const std::string& tmp, const std::string& target, const FileVersion& read) {
#ifdef RENAME_EXCHANGE
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    struct stat out{};
    if (::lstat(tmp.c_str(), &out) == 0 && sameVersion(out, read)) {
      ::unlink(tmp.c_str());
      return true;
    }
    // Someone else's file was swapped out: give it back.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
      return std::unexpected(FileError("rename", target, errno));
    }
    ::unlink(tmp.c_str());
    return false;
  }
  // File systems that cannot swap names take a plain rename.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EXDEV)
    return std::unexpected(FileError("rename", target, errno));
#else
  (void)read;
#endif
  if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(FileError("rename", target, errno));
  return true;
}

}  // namespace

Result<FileVersion> ReadFileVersion(const std::string& path, std::size_t max_bytes) {
  std::string target = KES_TRY(resolveLinks(path));
  // The version is taken before the bytes: a change while reading then
  // shows as another version at the check before the rename.
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) return std::unexpected(FileError("open", path, errno));
  FileVersion v;
  v.Bytes = KES_TRY(ReadFile(target, max_bytes));
  v.Device = st.st_dev;
  v.Inode = st.st_ino;
  v.Modified = st.st_mtim;
  v.Size = st.st_size;
  v.Mode = st.st_mode;
  v.Owner = st.st_uid;
  v.Group = st.st_gid;
  return v;
}

Result<bool> ReplaceFileIfUnchanged(const std::string& path, const FileVersion& read, std::string_view bytes) {
  std::string target = KES_TRY(resolveLinks(path));
  struct stat st{};
  st.st_mode = read.Mode;
  st.st_uid = read.Owner;
  st.st_gid = read.Group;
  const std::string dir = dirName(target);
  TempFile tmp = KES_TRY(createTemp(dir, baseName(target)));
  FdCloser fd(tmp.fd);
  if (Status filled = fillTemp(fd, tmp.path, bytes, &st); !filled) {
    ::unlink(tmp.path.c_str());
    return std::unexpected(filled.error());
  }
  // The slow part (writing and flushing) is done; what follows is as short
  // as it can be. Without a lock every writer honours, a writer that
  // replaces the file between the last check and the rename cannot be
  // excluded; the swap below narrows that to the few instructions between
  // two system calls and gives such a writer's file back when it happens.
  Result<bool> unchanged = stillHolds(target, read);
  if (!unchanged || !*unchanged) {
    ::unlink(tmp.path.c_str());
    return unchanged;
  }
  Result<bool> swapped = swapInto(tmp.path, target, read);
  if (!swapped) {
    ::unlink(tmp.path.c_str());
    return swapped;
  }
  if (!*swapped) return false;
  KES_TRY(syncDir(dir));
  return true;
}

Status CheckExists(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(FileError("stat", path, errno));
  return Ok();
}

Status CheckPackagedProgram(const std::string& path, uid_t owner) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return Fail(FileError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("{} is not a regular file", path));
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != (S_IXUSR | S_IXGRP | S_IXOTH)) {
    return Fail(fmt::format("{} is not executable", path));
  }
  if (st.st_uid != owner) {
    return Fail(owner == 0 ? fmt::format("{} is not owned by root", path)
                           : fmt::format("{} is not owned by uid {}", path, owner));
  }
  return Ok();
}

Status MakeFolders(const std::string& path, mode_t mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(FileError("mkdir", path, ENOTDIR));
  }
  if (const auto slash = path.find_last_of('/'); slash != std::string::npos && slash > 0) {
    KES_TRY(MakeFolders(path.substr(0, slash), mode));
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(FileError("mkdir", path, errno));
  return {};
}

Status WriteNewFile(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(FileError("open", path, errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(FileError("write", path, e));
    }
    done += static_cast<std::size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  const int e = errno;
  ::close(fd);
  if (!synced) {
    ::unlink(path.c_str());
    return std::unexpected(FileError("sync", path, e));
  }
  return {};
}

Result<std::string> KeepFileAside(const std::string& path, const std::string& base, std::size_t max_bytes) {
  std::string aside = base;
  for (int attempt = 1;; ++attempt) {
    // A hard link keeps the very bytes without copying them; a later
    // rename of a new file over the old name leaves the link the old one.
    if (::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), AT_SYMLINK_FOLLOW) == 0) return aside;
    const int e = errno;
    if (e == EEXIST && attempt < 100) {
      aside = base + "-" + std::to_string(attempt);
      continue;
    }
    if (e == EEXIST) return std::unexpected(FileError("link", aside, e));
    // File systems without hard links: copy instead.
    auto bytes = ReadFile(path, max_bytes);
    if (!bytes) return std::unexpected(bytes.error());
    KES_TRY(WriteNewFile(aside, *bytes));
    return aside;
  }
}

FileLock::~FileLock() { ::close(fd_); }

Result<std::unique_ptr<FileLock>> TryLockFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(FileError("open", path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unique_ptr<FileLock>();
    return std::unexpected(FileError("lock", path, err));
  }
  return std::make_unique<FileLock>(fd);
}

}  // namespace kes
