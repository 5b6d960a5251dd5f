// Change notices for the files of a few folders, for watching files that
// other programs rewrite. A folder is watched rather than the file itself so
// that an editor's save by rename (a new file put over the old name) is seen
// like a write in place. inotify on Linux; FSEvents or kqueue would stand
// behind the same calls on macOS.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace kes {

class FolderWatch {
 public:
  static Result<std::unique_ptr<FolderWatch>> Create();
  virtual ~FolderWatch() = default;

  // Replaces the watched folders (absolute paths); a folder that does not
  // exist is passed over and reported in the result's text. Any thread.
  virtual Status watchFolders(const std::set<std::string>& folders) = 0;
  // Blocks, with no time-out, until a file in a watched folder is written,
  // renamed in or removed, or wake() is called. After the first notice it
  // keeps gathering until `settle` passes without another, so the several
  // notices of one save come back as one batch, but no longer than `limit`
  // after the first, so a file rewritten without pause is still looked at.
  // Returns the full paths of the files seen changing, each once (after
  // wake(), those seen so far: often none).
  virtual Result<std::vector<std::string>> waitForChanges(std::chrono::milliseconds settle,
                                                          std::chrono::milliseconds limit) = 0;
  // From any thread: the current or next waitForChanges returns.
  virtual void wake() = 0;
  // How many times the waiting thread has woken so far (every return from
  // the system's wait). Stays still while nothing changes.
  virtual std::uint64_t wakeUps() const = 0;
};

}  // namespace kes
