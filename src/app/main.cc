// Mode choice. Exactly two arguments make this the stdio client, which a
// client application starts in place of a stdio MCP server; anything else
// starts the desktop application from its module: in the installed
// layout's private library folder, or beside this executable in a build
// folder.
#include <cstdio>
#include <string>
#include <string_view>

#include "gateway/stdio/stdio_client.h"
#include "platform/desktop_os.h"

namespace {

int runDesktop(int argc, char** argv) {
  // The module is found from this executable's own path, never through argv
  // or the environment, so nothing outside picks it.
  auto module = kes::FindDesktopModule(kes::ExecutableFolder(), KES_DESKTOP_MODULE_FOLDER);
  // Only restore-all's status says something a script can act on.
  const bool restoring = argc == 2 && std::string_view(argv[1]) == "--restore-all";
  if (!module) {
    std::fprintf(stderr, "Error: %s\n", module.error().Message().c_str());
    return restoring ? 1 : 0;
  }
  auto ran = kes::RunModuleEntry(*module, "kestrune_desktop_main", argc, argv);
  if (!ran) std::fprintf(stderr, "Error: %s\n", ran.error().Message().c_str());
  if (restoring) return ran ? *ran : 1;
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
