#include "platform/paths.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/errno_text.h"

namespace kes {
namespace {

struct StartDir {
  std::string path;
  std::string error;
};

StartDir captureStartDir() {
  StartDir dir;
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) != nullptr) {
    dir.path = buf;
  } else {
    dir.error = "getwd: " + ErrnoTextLowered(errno);
  }
  return dir;
}

// Taken while the process starts, before anything can change directory.
const StartDir& startDir() {
  static const StartDir dir = captureStartDir();
  return dir;
}
[[maybe_unused]] const StartDir& kStartDirAtLoad = startDir();

Result<std::string> resolvedPath(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return Fail(ErrnoTextLowered(errno));
  return std::string(buf);
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string ResolveLinks(std::string_view path) {
  const std::string clean = CleanPath(path);
  if (!clean.starts_with('/')) return clean;
  // The longest leading part that exists is resolved; the rest is kept.
  std::string head = clean;
  std::string tail;
  while (true) {
    if (auto resolved = resolvedPath(head)) return tail.empty() ? *resolved : CleanPath(*resolved + "/" + tail);
    const std::size_t slash = head.rfind('/');
    if (slash == 0 || slash == std::string::npos) return clean;
    tail = head.substr(slash + 1) + (tail.empty() ? "" : "/" + tail);
    head.resize(slash);
  }
}

Result<std::string> ResolveExecutablePath(std::string_view started, std::string_view cwd_at_start,
                                          std::string_view cwd_error) {
  if (started.empty()) return FailWrap("getting executable path", Error::New("cannot find executable path"));
  std::string path(started);
  if (path.front() != '/') {
    if (cwd_at_start.empty()) {
      return FailWrap("getting executable path",
                      Error::New(cwd_error.empty() ? "cannot find working directory" : std::string(cwd_error)));
    }
    if (path.size() > 2 && path.starts_with("./")) path = path.substr(2);
    path = std::string(cwd_at_start) + "/" + path;
  }
  auto resolved = resolvedPath(path);
  if (resolved) {
    path = *resolved;
  } else {
    std::fputs(fmt::format("warning: Could not resolve symlinks for {}: {}. Using original path.\n", path,
                           resolved.error().Message())
                   .c_str(),
               stderr);
  }
  if (path.front() != '/') {
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf) == nullptr) {
      return FailWrap("converting to absolute path", Error::New("getwd: " + ErrnoTextLowered(errno)));
    }
    path = std::string(buf) + "/" + path;
  }
  return CleanPath(path);
}

Result<std::string> GetExecutablePath() {
  // The kernel's record of the file this process was started from.
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string started = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  // A replaced or deleted binary shows as "<path> (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  if (started.ends_with(kDeleted)) started.resize(started.size() - kDeleted.size());
  const StartDir& dir = startDir();
  return ResolveExecutablePath(started, dir.path, dir.error);
}

}  // namespace kes
