#include <unistd.h>

#include <cstdio>

#include "app/startup.h"
#include "core/routing.h"
#include "gateway/stdio_client.h"
#include "shell/app.h"

int main(int argc, char** argv) {
  if (argc == 3) {
    std::fprintf(stderr, "Starting stdio client: %s %s\n", argv[1], argv[2]);
    kes::gateway::RunClient(argv[1], argv[2]);
    return 0;
  }
  static kes::app::RealManagementCore core(kes::ProcessManagement());
  // The window's shell comes later; until then the page operations have no
  // context (no file dialog, no page events).
  int status = kes::app::RunDesktop(core, &kes::shell::ProcessApp(), /*host=*/nullptr);
  // Connection tasks may still be running: end without running static
  // destructors under them.
  std::fflush(nullptr);
  _exit(status);
}
