#include "clientfiles/paths.h"

#include <cstdlib>

#include "base/mutex.h"
#include "platform/paths.h"

namespace kes {
namespace {

Mutex& homeMutex() {
  static Mutex mu;
  return mu;
}

std::optional<std::string>& homeOverride() KES_REQUIRES(homeMutex()) {
  static std::optional<std::string> home;
  return home;
}

}  // namespace

std::string HomeDir() {
  {
    MutexLock lock(homeMutex());
    if (homeOverride()) return *homeOverride();
  }
  const char* home = std::getenv("HOME");
  return home != nullptr ? std::string(home) : std::string();
}

void SetHomeDirForTesting(std::optional<std::string> home) {
  MutexLock lock(homeMutex());
  homeOverride() = std::move(home);
}

std::string ExpandPathWithHome(std::string_view path, std::string_view home) {
  if (path.size() < 2 || path.substr(0, 2) != "~/" || home.empty()) return std::string(path);
  std::string joined(home);
  joined += '/';
  joined += path.substr(2);
  return CleanPath(joined);  // repeated separators, "." and ".." go
}

std::string FileIdentity(std::string_view path, std::string_view home) {
  return ResolveLinks(ExpandPathWithHome(path, home));
}

std::string ExpandPath(std::string_view path) { return ExpandPathWithHome(path, HomeDir()); }

}  // namespace kes
