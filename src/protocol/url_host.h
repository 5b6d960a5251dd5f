// The host a URL names, in the one spelling hosts are compared in: IDN
// names in punycode, lower case, without a trailing dot. Used where a
// rule decides by host, so a URL that could be read two ways is refused
// rather than guessed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kes {

struct URLHostParts {
  std::string scheme;               // lower case
  std::string host;                 // punycode, lower case; IPv6 in brackets
  std::optional<std::string> port;  // as written, when the URL has one
  bool userinfo = false;            // a user name or password was given
};

// Parses an absolute URL with a scheme and a host. Fails for a relative
// address, white space, control characters or backslashes anywhere in it
// (readers disagree on those), a percent-escape in the host, or a host
// that is not a valid name.
Result<URLHostParts> ParseURLHost(std::string_view url);

// A host as a rule gives it, "host" or "host:port", in the same spelling
// ("Bücher.Example." -> "xn--bcher-kva.example"; no scheme); fails for an
// empty or invalid host.
Result<URLHostParts> CanonicalHost(std::string_view host);

}  // namespace kes
