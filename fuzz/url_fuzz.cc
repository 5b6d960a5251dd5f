// Server URLs as configured, and the request lines, origins and hosts the
// gateway reads from its clients.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "gateway/connection_context.h"
#include "gateway/http/http_tunnel.h"
#include "gateway/http/sessions.h"
#include "protocol/http_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = kes::URLParse(text)) {
    // What reaches a Host line and a request line must not break the head.
    kes::fuzz::check(url->Host.find_first_of(" \t\r\n") == std::string::npos);
    kes::fuzz::check(url->PathFull.find_first_of("\r\n") == std::string::npos);
  }
  std::string logged = kes::URLForLog(text);
  kes::fuzz::check(logged.find('?') == std::string::npos);
  (void)kes::gateway::isLoopbackOrigin(text);
  (void)kes::gateway::isGatewayHost(text, "11211");
  (void)kes::gateway::checkLocalRequest(text, "11211");
  static kes::gateway::SessionTable sessions;
  (void)kes::gateway::routeOfRequestLine(text, sessions);
  return 0;
}
