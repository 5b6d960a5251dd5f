// The desktop application, loaded by the `kestrune` executable only in
// desktop mode (see main.cc).
#include <unistd.h>

#include <cstdio>

#include "app/startup.h"
#include "core/routing.h"
#include "shell/app.h"

extern "C" __attribute__((visibility("default"))) int kestrune_desktop_main(int /*argc*/, char** /*argv*/) {
  static kes::app::RealManagementCore core(kes::ProcessManagement());
  // The window's shell comes later; until then the page operations have no
  // context (no file dialog, no page events).
  int status = kes::app::RunDesktop(core, &kes::shell::ProcessApp(), /*host=*/nullptr);
  // Connection tasks may still be running: end without running static
  // destructors under them.
  std::fflush(nullptr);
  _exit(status);
}
