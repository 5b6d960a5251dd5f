#include "core/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/files.h"
#include "securestore/encryption.h"

namespace kes {
namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;
// A settings file beyond this is not ours to load; it is kept aside instead.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024 * 1024;

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// mkdir -p: creates every missing folder of path with the given mode.
Status makeFolders(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(FileError("mkdir", path, ENOTDIR));
  }
  if (const auto slash = path.find_last_of('/'); slash != std::string::npos && slash > 0) {
    KES_TRY(makeFolders(path.substr(0, slash), mode));
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(FileError("mkdir", path, errno));
  return {};
}

std::string utcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Writes bytes to a new file that must not exist yet.
Status writeNewFile(const std::string& path, std::string_view bytes) {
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

}  // namespace

ConfigStore::ConfigStore(std::string home, BlobCipher* cipher) : home_(std::move(home)), cipher_(cipher) {}

ToolInfo* ConfigStore::FindTool(std::string_view toolId) const {
  auto it = tools_.find(toolId);
  return it == tools_.end() ? nullptr : it->second;
}

Result<std::string> ConfigStore::homeFolder() const {
  if (!home_.empty()) return home_;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Fail("$HOME is not defined");
  return std::string(home);
}

Result<std::string> ConfigStore::GetConfigFullPath(std::string_view name) {
  auto home = homeFolder();
  if (!home) {
    log::Error("error getting user home directory", {{"error", home.error()}});
    return std::unexpected(home.error());
  }
  const std::string folder = joinPath(*home, kSettingsFolder);
  if (auto st = makeFolders(folder, kFolderMode); !st) {
    log::Error("error creating config directory", {{"error", st.error()}});
    return std::unexpected(st.error());
  }
  return joinPath(folder, name);
}

Status ConfigStore::LoadConfig() {
  std::lock_guard lock(mu_);
  config_ = KestruneConfig{};
  tools_.clear();
  keep_aside_pending_ = false;

  auto path = GetConfigFullPath(kSettingsFileName);
  if (!path) {
    log::Error("error getting config file name", {{"error", path.error()}});
    return std::unexpected(path.error());
  }

  auto blob = ReadFile(*path, kMaxSettingsBytes);
  if (!blob) {
    if (!blob.error().Is(ErrNotExist())) {
      log::Error("error reading Selvaran", {{"error", blob.error()}});
      // The file is there but unreadable to us: whatever it holds is kept
      // before the save below replaces it.
      keep_aside_pending_ = true;
    }
    RecalcTools();
    return {};
  }

  BlobCipher& cipher = cipher_ != nullptr ? *cipher_ : ProcessBlobCipher();
  auto plain = cipher.DecryptBlob(*blob);
  if (!plain) {
    log::Error("error decrypting Selvaran", {{"error", plain.error()}});
    keep_aside_pending_ = true;
    return std::unexpected(plain.error());
  }

  // Decode into a scratch copy so a failure leaves the defaults in place
  // rather than a half-filled configuration.
  KestruneConfig loaded;
  if (auto st = DecodeConfig(*plain, loaded); !st) {
    keep_aside_pending_ = true;
    return FailWrap("error unmarshalling Selvaran", st.error());
  }
  config_ = std::move(loaded);
  for (auto& app : config_.Apps)
    for (auto& file : app.ConfigFiles)
      for (auto& tool : file.Tools) tool.ConnectionsCounter = 0;
  RecalcTools();
  return {};
}

void ConfigStore::SaveConfig() {
  const std::string json = EncodeConfig(config_);

  BlobCipher& cipher = cipher_ != nullptr ? *cipher_ : ProcessBlobCipher();
  auto blob = cipher.EncryptBlob(json);
  if (!blob) {
    log::Error("error encrypting Selvaran", {{"error", blob.error()}});
    return;
  }

  auto path = GetConfigFullPath(kSettingsFileName);
  if (!path) {
    log::Error("error getting config file name", {{"error", path.error()}});
    return;
  }

  if (keep_aside_pending_) {
    if (auto st = keepUnreadableFileAside(*path); !st) {
      // Better to keep running in memory than to destroy settings that a
      // later run (or the user) may still be able to read.
      log::Error("error keeping unreadable settings file aside", {{"error", st.error()}});
      return;
    }
    keep_aside_pending_ = false;
  }

  if (auto st = AtomicWriteFile(*path, *blob, kFileMode); !st) {
    log::Error("error writing Selvaran", {{"error", st.error()}});
  }
}

Status ConfigStore::keepUnreadableFileAside(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};  // nothing left to keep
    return std::unexpected(FileError("stat", path, errno));
  }
  const std::string base = path + ".unreadable-" + utcStamp();
  std::string aside = base;
  for (int attempt = 1;; ++attempt) {
    // A hard link keeps the very bytes without copying them; the save then
    // renames a new file over the old name and the link keeps the old one.
    if (::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
    const int e = errno;
    if (e == EEXIST && attempt < 100) {
      aside = fmt::format("{}-{}", base, attempt);
      continue;
    }
    if (e == EEXIST) return std::unexpected(FileError("link", aside, e));
    // Filesystems without hard links: copy instead.
    auto bytes = ReadFile(path, kMaxSettingsBytes);
    if (!bytes) return std::unexpected(bytes.error());
    KES_TRY(writeNewFile(aside, *bytes));
    break;
  }
  log::Error("unreadable settings file kept aside", {{"path", aside}});
  return {};
}

void ConfigStore::RecalcTools() {
  tools_.clear();
  for (auto& app : config_.Apps)
    for (auto& file : app.ConfigFiles)
      for (auto& tool : file.Tools) tools_[tool.ToolId] = &tool;
  SaveConfig();
}

ConfigStore& ProcessConfigStore() {
  static ConfigStore* store = new ConfigStore();  // lives for the whole process
  return *store;
}

Result<std::string> GetConfigFullPath(std::string_view name) { return ProcessConfigStore().GetConfigFullPath(name); }
Status LoadConfig() { return ProcessConfigStore().LoadConfig(); }
void SaveConfig() { ProcessConfigStore().SaveConfig(); }
void RecalcTools() { ProcessConfigStore().RecalcTools(); }

}  // namespace kes
