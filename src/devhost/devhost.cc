// The development host: the real backend (settings, gateway, token store
// and the same binding object) behind a local HTTP endpoint, so the page
// can run in an ordinary browser and outside checks can drive it.
//
//   POST /call/<Operation>  body: JSON array of arguments
//   GET  /events            server-sent page events
//   GET  /...               the built page (web/dist), when there is one
//
// The first line of standard output is the address with this run's token;
// every request must carry that token.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "app/startup.h"
#include "base/log.h"
#include "core/routing.h"
#include "devhost/http_server.h"
#include "gateway/server.h"
#include "platform/paths.h"
#include "shell/app.h"
#include "shell/router.h"

namespace kes::devhost {
namespace {

namespace fs = std::filesystem;

// The start-up of the desktop mode, except that stdio entries are rewritten
// to launch the kestrune program built beside this one.
class DevhostCore final : public app::ManagementCore {
 public:
  DevhostCore(Management& core, EventSink* sink, std::string programPath)
      : core_(core), real_(core, sink), programPath_(std::move(programPath)) {}
  void InitManagement() override {
    real_.InitManagement();
    if (!programPath_.empty()) core_.SetExecutablePath(programPath_);
  }
  void InitHandlers() override { real_.InitHandlers(); }
  void InstallTokenStore() override { real_.InstallTokenStore(); }
  std::string Port() override { return real_.Port(); }
  gateway::GatewayInterface* Interface() override { return real_.Interface(); }

 private:
  Management& core_;
  app::RealManagementCore real_;
  const std::string programPath_;
};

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

int run() {
  auto token = NewToken();
  if (!token) {
    std::fprintf(stderr, "Error: %s\n", token.error().Message().c_str());
    return 1;
  }
  auto self = GetExecutablePath();
  const std::string selfPath = self ? *self : std::string();

  static EventHub events;
  shell::App& app = shell::ProcessApp();
  static shell::Router router;
  shell::BindAppOperations(router, app);
  static DevhostCore core(ProcessManagement(), &events, programBeside(selfPath));
  app::PrepareCore(core, &app, &events);

  auto listener = net::Listen("127.0.0.1:0");
  if (!listener) {
    std::fprintf(stderr, "Error: %s\n", listener.error().Message().c_str());
    return 1;
  }
  std::printf("http://127.0.0.1:%u/?token=%s\n", static_cast<unsigned>((*listener)->Port()), token->c_str());
  std::fflush(stdout);

  // The gateway runs for the rest of the process; a port in use is logged
  // and the development host goes on without it.
  std::thread([] { gateway::Init(core.Port(), core.Interface()); }).detach();

  static HttpServer server(router, events, ServerOptions{*token, findWebRoot(selfPath)});
  server.Serve(**listener);
  return 0;
}

}  // namespace
}  // namespace kes::devhost

int main() {
  const int status = kes::devhost::run();
  // Connection tasks may still be running: end without running static
  // destructors under them.
  std::fflush(nullptr);
  _exit(status);
}
