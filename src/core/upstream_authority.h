// Where the core gets the sign-in it holds for a remote tool's server: the
// cloud module implements it (it runs the OAuth client), the composition
// root hands it to the core. Declared here so the core does not depend on
// the module above it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kes {

class UpstreamAuthority {
 public:
  virtual ~UpstreamAuthority() = default;
  // The Authorization value ("Bearer ...") for the tool's server, refreshed
  // first when due; nullopt when Kestrune holds no sign-in for it. May be
  // on the network: callers hold no lock.
  virtual std::optional<std::string> AuthorizationFor(std::string_view toolId) = 0;
  // The tool's server refused a request (see GatewayInterface::
  // OnUpstreamRefused): a new value to send it again with, after a refresh;
  // nullopt when the user has to sign in (and is told so).
  virtual std::optional<std::string> Refused(std::string_view toolId, int status, std::string_view wwwAuthenticate,
                                             int recoveries) = 0;
};

}  // namespace kes
