#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/desktop_os.h"
#include "platform/errno_text.h"
#include "platform/paths.h"

extern char** environ;

namespace kes {
namespace {

sigset_t endSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockEndSignals() {
  const sigset_t set = endSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForEndSignal() {
  const sigset_t set = endSignals();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  return signal;
}

Status OpenWithDefaultApp(std::string_view target, const std::string& opener) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string arg0 = opener;
  std::string arg1(target);
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, opener.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(fmt::format("exec: \"{}\": {}", opener, ErrnoText(rc)));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Ok();
}

Status OpenInBrowser(std::string_view address) {
  if (!address.starts_with("https://") && !address.starts_with("http://")) {
    return Fail("only web addresses can be opened in the browser");
  }
  auto opened = OpenWithDefaultApp(address);
  if (!opened) return FailWrap("failed to start the browser", opened.error());
  return Ok();
}

std::string ExecutableFolder() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

Result<std::string> FindDesktopModule(std::string_view exeFolder, std::string_view privateFolder) {
  const std::string installed = CleanPath(std::string(exeFolder) + "/" + std::string(privateFolder));
  const std::string beside = CleanPath(exeFolder);
  for (const std::string& folder : {installed, beside}) {
    const std::string path = folder + "/" + std::string(kDesktopModuleName);
    if (::access(path.c_str(), R_OK) == 0) return path;
  }
  return Fail(fmt::format("no {} in {} or {}", kDesktopModuleName, installed, beside));
}

Result<int> RunModuleEntry(const std::string& path, const char* entry, int argc, char** argv) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Fail(::dlerror());
  using Entry = int (*)(int, char**);
  auto fn = reinterpret_cast<Entry>(::dlsym(handle, entry));
  if (fn == nullptr) return Fail(::dlerror());
  return fn(argc, argv);
}

}  // namespace kes
