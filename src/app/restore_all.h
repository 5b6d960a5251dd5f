// `kestrune --restore-all`: every client entry back as the user had it and
// every tool off, from the command line, for uninstalling or for a user who
// wants out. It needs no window and no gateway: it reads the settings with
// the secret store, turns each routed tool off through the same operation
// the page uses (edits made only over the bytes read, so clients may run
// meanwhile) and prints per client file what it did.
//
// It must not race a running Kestrune, which holds the settings in memory
// and would save its own copy over ours: each desktop holds the lock of
// ~/.kestrune/instance.lock while it runs, and restore-all refuses while
// another process holds it (Restore everything on the Settings page does
// the same from inside).
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/files.h"

namespace kes {

class BlobCipher;

namespace app {

inline constexpr std::string_view kRestoreAllOption = "--restore-all";
inline constexpr std::string_view kInstanceLockName = "instance.lock";

// The lock a running Kestrune holds in the settings folder of home ("" for
// $HOME), creating the folder; nullptr when another process holds it.
Result<std::unique_ptr<FileLock>> TakeInstanceLock(const std::string& home);

// Runs restore-all over home ("" for $HOME) and writes its report to out;
// cipher: nullptr uses the system secret store. The exit status: 0 when
// every entry went back, 1 otherwise.
int RunRestoreAll(const std::string& home, BlobCipher* cipher, std::FILE* out);

}  // namespace app
}  // namespace kes
