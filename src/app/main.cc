// Mode choice. Exactly two arguments make this the stdio client, which a
// client application starts in place of a stdio MCP server; anything else
// starts the desktop application from its module beside this executable.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "gateway/stdio_client.h"

namespace {

// The folder this executable was started from, found through the kernel
// rather than argv or the environment, so nothing outside picks the module.
std::string executableFolder() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

int runDesktop(int argc, char** argv) {
  std::string module = executableFolder() + "/libkestrune-desktop.so";
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "Error: %s\n", ::dlerror());
    return 0;
  }
  using Entry = int (*)(int, char**);
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, "kestrune_desktop_main"));
  if (entry == nullptr) {
    std::fprintf(stderr, "Error: %s\n", ::dlerror());
    return 0;
  }
  entry(argc, argv);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) {
    std::fprintf(stderr, "Starting stdio client: %s %s\n", argv[1], argv[2]);
    kes::gateway::RunClient(argv[1], argv[2]);
    return 0;
  }
  return runDesktop(argc, argv);
}
