// A server's self-description from the MCP initialize exchange. Defined here,
// below the management core, because the probes produce it.
#pragma once

#include <string>

namespace kes {

struct ServerAppDetails {
  std::string Name;     // "name"
  std::string Version;  // "version"

  bool operator==(const ServerAppDetails&) const = default;
};

}  // namespace kes
