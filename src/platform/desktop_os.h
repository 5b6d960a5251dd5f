// What the desktop program asks of the operating system beyond files and
// sockets: the end signals of a program without a window, opening files and
// addresses in the user's default applications, the application bundle's
// version and where the desktop module is.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kes {

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it
// starts from now on, so WaitForEndSignal alone takes them. Call before the
// program starts any thread.
void BlockEndSignals();
// Waits for SIGINT or SIGTERM (blocked by BlockEndSignals); the signal.
int WaitForEndSignal();

// Opens a file or an address with `opener` (xdg-open here) given it as its
// only argument: no shell, not waited for (the child is reaped in the
// background). Fails with "exec: "<opener>": <cause>" when it cannot start.
Status OpenWithDefaultApp(std::string_view target, const std::string& opener = "xdg-open");
// Opens a web address in the user's browser. Only http and https
// addresses: a page could otherwise ask the desktop to run a local file or
// another application's handler.
Status OpenInBrowser(std::string_view address);
// An address as it may be logged: without its query and fragment (sign-in
// codes and states travel there) and without a user name or password.
inline std::string AddressForLog(std::string_view address) {
  address = address.substr(0, address.find_first_of("?#"));
  const size_t authority = address.find("//");
  if (authority == std::string_view::npos) return std::string(address);
  const size_t end = std::min(address.find('/', authority + 2), address.size());
  const size_t at = address.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(address);
  return std::string(address.substr(0, authority + 2)) + std::string(address.substr(at + 1));
}

// The application's own short version: the bundle's on macOS, the build's
// (`buildVersion`) elsewhere; nothing when there is none.
std::optional<std::string> BundleVersion(std::string_view buildVersion);

// The folder the running executable was started from, found through the
// system rather than argv or the environment; "." when it cannot be found.
std::string ExecutableFolder();

inline constexpr std::string_view kDesktopModuleName = "libkestrune-desktop.so";
// The desktop module for an executable in `exeFolder`: in the installed
// layout's private folder (`privateFolder`, relative to `exeFolder`, such as
// "../lib/kestrune" for /usr/bin and /usr/lib/kestrune), else beside the
// executable, as in a build folder. The path is cleaned. Fails with
// "no <module> in <private folder> or <exeFolder>" when neither has one.
Result<std::string> FindDesktopModule(std::string_view exeFolder, std::string_view privateFolder);
// Loads a shared module and calls its `int entry(int, char**)`; the entry's
// status, or the loader's error.
Result<int> RunModuleEntry(const std::string& path, const char* entry, int argc, char** argv);

}  // namespace kes
