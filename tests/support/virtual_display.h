// Starting Xvfb on a display number of its own choosing, for the window
// tests and the window benchmark: Xvfb writes the number it took to
// descriptor 3 (-displayfd) once it accepts clients.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kes::testing {

// `spawn` starts the command it is given with the descriptor it is given
// as the child's descriptor 3, and says whether it started. The display's
// name (":N"), or nullopt when Xvfb named none within a minute.
inline std::optional<std::string> StartVirtualDisplay(
    const std::function<bool(std::vector<std::string> argv, int displayFd)>& spawn) {
  using namespace std::chrono_literals;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const bool started = spawn({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x800x24"}, fds[1]);
  ::close(fds[1]);
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (started && number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char c;
    if (::read(fds[0], &c, 1) != 1) break;
    number += c;
  }
  ::close(fds[0]);
  if (number.empty() || number.back() != '\n') return std::nullopt;
  number.pop_back();
  return ":" + number;
}

}  // namespace kes::testing
