// Where the program itself lives.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kes {

// The absolute, symlink-resolved, cleaned path of the running executable.
Result<std::string> GetExecutablePath();

// The steps of GetExecutablePath for a given start path and the working
// directory at start (empty when it could not be determined; then
// cwd_error says why). Exposed for tests.
Result<std::string> ResolveExecutablePath(std::string_view started, std::string_view cwd_at_start,
                                          std::string_view cwd_error = {});

// Lexical clean-up: no "." or ".." elements, no doubled or trailing
// separators ("" becomes ".").
std::string CleanPath(std::string_view path);

// The cleaned absolute path with its links resolved as far as it exists:
// two spellings of one file (through a link, with "." or "..") give the
// same text, also for a file not created yet. A relative path is only
// cleaned.
std::string ResolveLinks(std::string_view path);

}  // namespace kes
