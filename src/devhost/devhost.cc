// The development host: the real backend (settings, gateway, token store
// and the same binding object) behind a local HTTP endpoint, so the page
// can run in an ordinary browser and outside checks can drive it.
//
//   POST /call/<Operation>  body: JSON array of arguments
//   GET  /events            server-sent page events
//   POST /url               body: a kestrune:// address, as if the system opened it
//   GET  /...               the built page (web/dist), when there is one
//
// The first line of standard output is the address with this run's token;
// every request must carry that token. KESTRUNE_UPDATE_MANIFEST_URL, when
// set, replaces the update manifest's address (for tests).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "app/desktop.h"
#include "base/log.h"
#include "core/updates.h"
#include "devhost/http_server.h"
#include "platform/paths.h"

namespace kes::devhost {
namespace {

namespace fs = std::filesystem;

// build/src/kestrune-devhost is built next to build/src/kestrune.
std::string programBeside(const std::string& self) {
  if (self.empty()) return "";
  const fs::path program = fs::path(self).parent_path() / std::string(kExecutableName);
  std::error_code ec;
  if (!fs::is_regular_file(program, ec)) {
    log::Warn("[devhost] No kestrune program beside the development host", {{"path", program.string()}});
  }
  return program.string();
}

// The built page: web/dist of the source tree that holds the build folder,
// or of the working folder.
std::string findWebRoot(const std::string& self) {
  std::vector<fs::path> candidates;
  if (!self.empty()) candidates.push_back(fs::path(self).parent_path() / ".." / ".." / "web" / "dist");
  std::error_code ec;
  candidates.push_back(fs::current_path(ec) / "web" / "dist");
  for (const fs::path& dir : candidates) {
    if (fs::is_regular_file(dir / "index.html", ec)) return fs::weakly_canonical(dir, ec).string();
  }
  return "";
}

// Tests point the update check at a manifest server of their own; the
// desktop application has no such override, its address is a build setting.
shell::AppOptions appOptionsFromEnvironment() {
  shell::AppOptions options;
  const char* manifest = std::getenv("KESTRUNE_UPDATE_MANIFEST_URL");
  if (manifest == nullptr || *manifest == '\0') return options;
  options.checkForUpdates = [url = std::string(manifest)] {
    return CheckForUpdates(UpdateCheckOptions{.manifestURL = url});
  };
  return options;
}

int run() {
  auto token = NewToken();
  if (!token) {
    std::fprintf(stderr, "Error: %s\n", token.error().Message().c_str());
    return 1;
  }
  auto self = GetExecutablePath();
  const std::string selfPath = self ? *self : std::string();

  app::SignalRunLoop loop;
  EventHub events;
  // The desktop, except that stdio entries are rewritten to launch the
  // kestrune program built beside this one.
  // Tests name a packaged program of their own instead of /usr/bin/kestrune.
  const char* installed = std::getenv("KESTRUNE_INSTALLED_PROGRAM");
  app::Desktop desktop(app::DesktopParts{.host = &events,
                                         .programPath = programBeside(selfPath),
                                         .installedProgram = installed != nullptr ? installed : "",
                                         .appOptions = appOptionsFromEnvironment()});
  // Settings are loaded before the address is printed: the first call
  // already sees them.
  desktop.Prepare();

  auto listener = net::Listen("127.0.0.1:0");
  if (!listener) {
    std::fprintf(stderr, "Error: %s\n", listener.error().Message().c_str());
    return 1;
  }
  std::printf("http://127.0.0.1:%u/?token=%s\n", static_cast<unsigned>((*listener)->Port()), token->c_str());
  std::fflush(stdout);

  HttpServer server(desktop.Router(), events,
                    ServerOptions{*token, findWebRoot(selfPath),
                                  [&desktop](const std::string& url) { return desktop.HandleURL(url); }});
  std::thread serving([&] { server.Serve(**listener); });
  // A port in use is logged and the development host goes on without a
  // gateway.
  const int status = loop.Run(desktop);
  server.Shutdown(**listener);
  serving.join();
  return status;
}

}  // namespace
}  // namespace kes::devhost

int main() {
  const int status = kes::devhost::run();
  std::fflush(nullptr);
  return status;
}
