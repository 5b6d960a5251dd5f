// The one way client files are changed: read, edit those very bytes,
// replace the file only while it still holds them.
//
// Clients write their own files while they run (Claude Code rewrites
// ~/.claude.json at every start and during its sessions). An edit made on
// bytes read earlier and written over a newer file would silently drop the
// client's own change, so each edit is redone on the new bytes until it
// lands on the version it was made from.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kes {

// How often an edit is redone on a file that changed under it before it
// gives up with "client file keeps changing: <path>".
inline constexpr int kClientFileEditAttempts = 5;

// The edit: the file's present text in, the new text out. It may run more
// than once, each time on newer bytes.
using ClientFileEdit = std::function<Result<std::string>(std::string_view)>;

// Applies edit to the file at path and writes the result atomically
// (owner and mode kept). A read failure is wrapped in "failed to parse
// config"; an edit's error is returned as it is; a write failure is wrapped
// in write_context when given. An edit that changes nothing writes nothing.
Status EditClientFile(const std::string& path, std::size_t max_bytes, const ClientFileEdit& edit,
                      std::string_view write_context = {});

}  // namespace kes
