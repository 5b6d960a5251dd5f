// A file of environment variables a client loads for a server besides the
// entry's own "env" (VS Code's "envFile"), read as that client reads it.
// The values are the user's (secrets among them): never logged or stored.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kes {

// VS Code's reading: lines broken at LF, CRLF or CR and trimmed; blank
// lines and lines starting with "#" passed over; an "export " prefix
// dropped; the name before the first "=" or ":" outside quotes (a line
// without one, or with an empty name, passed over); the value trimmed and
// cut at a "#" outside quotes; one pair of surrounding double, single or
// back quotes taken off, and in double quotes "\n" and "\r" made line
// breaks. A later line of a name wins.
std::map<std::string, std::string> ParseEnvFile(std::string_view text);

// The variables of the file at path; fails with "failed to read the env
// file: <cause>".
Result<std::map<std::string, std::string>> ReadEnvFile(const std::string& path);

}  // namespace kes
