#include "core/backups.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "platform/files.h"

namespace kes {
namespace {

// Well under the usual 255-byte limit of one file name.
constexpr std::size_t kMaxCopyName = 240;
constexpr std::string_view kSuffix = ".orig";
// Client files larger than this are not ours to manage (the largest bound
// of the client file readers).
constexpr std::size_t kMaxCopyBytes = 32 * 1024 * 1024;

bool plainByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> ClientFileBackups::CopyName(std::string_view identity) {
  std::string name;
  for (unsigned char c : identity) {
    if (plainByte(c)) {
      name += static_cast<char>(c);
    } else {
      name += fmt::format("%{:02X}", c);
    }
  }
  name += kSuffix;
  if (identity.empty() || name.size() > kMaxCopyName) {
    return Fail(fmt::format("path too long to back up: {}", identity));
  }
  return name;
}

std::string ClientFileBackups::IdentityOf(std::string_view copyName) {
  if (!copyName.ends_with(kSuffix)) return {};
  copyName.remove_suffix(kSuffix.size());
  std::string identity;
  for (std::size_t i = 0; i < copyName.size(); ++i) {
    const char c = copyName[i];
    if (c != '%') {
      if (!plainByte(static_cast<unsigned char>(c))) return {};
      identity += c;
      continue;
    }
    if (i + 2 >= copyName.size()) return {};
    const int high = hexValue(copyName[i + 1]);
    const int low = hexValue(copyName[i + 2]);
    if (high < 0 || low < 0) return {};
    identity += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // Only absolute paths are backed up.
  return identity.starts_with('/') ? identity : std::string();
}

Status ClientFileBackups::Keep(const std::string& identity) {
  const std::string name = KES_TRY(CopyName(identity));
  const std::string copy = folder_ + "/" + name;
  struct stat st{};
  if (::lstat(copy.c_str(), &st) == 0) return Ok();
  auto bytes = ReadFile(identity, kMaxCopyBytes);
  if (!bytes) {
    if (bytes.error().Is(ErrNotExist())) return Ok();
    return FailWrap(fmt::format("failed to back up {}", identity), bytes.error());
  }
  KES_TRY_WRAP(MakeFolders(folder_, 0700), fmt::format("failed to back up {}", identity));
  // Written whole under a temporary name, then linked to its own name,
  // which fails when a copy is there already: a copy is never replaced and
  // never seen half written.
  const std::string tmp = fmt::format("{}/{}{:08x}", folder_, TempFilePrefix(name), static_cast<unsigned>(::getpid()));
  ::unlink(tmp.c_str());
  KES_TRY_WRAP(WriteNewFile(tmp, *bytes), fmt::format("failed to back up {}", identity));
  const bool linked = ::link(tmp.c_str(), copy.c_str()) == 0;
  const int err = errno;
  ::unlink(tmp.c_str());
  if (!linked && err != EEXIST) {
    return FailWrap(fmt::format("failed to back up {}", identity), FileError("link", copy, err));
  }
  return Ok();
}

Result<std::vector<ClientFileBackup>> ClientFileBackups::List() const {
  std::vector<ClientFileBackup> out;
  std::error_code ec;
  if (!std::filesystem::exists(folder_, ec)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
    const std::string name = entry.path().filename().string();
    std::string identity = IdentityOf(name);
    if (identity.empty()) continue;
    struct stat st{};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(ClientFileBackup{std::move(identity), entry.path().string(), static_cast<std::int64_t>(st.st_size),
                                   static_cast<std::int64_t>(st.st_mtim.tv_sec)});
  }
  if (ec) return Fail(FileError("list", folder_, ec.value()));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  return out;
}

Result<std::string> ClientFileBackups::Bytes(const std::string& identity) const {
  const std::string name = KES_TRY(CopyName(identity));
  auto bytes = ReadFile(folder_ + "/" + name, kMaxCopyBytes);
  if (!bytes && bytes.error().Is(ErrNotExist())) return Fail(fmt::format("no backup of {}", identity));
  return bytes;
}

}  // namespace kes
