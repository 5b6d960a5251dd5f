// What the user allowed from an alert for one client connection only: a
// method of a tool, or every method of a tool. Kept in memory, never in
// the settings: it ends when the connection ends.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "base/mutex.h"

namespace kes {

// How far a session approval reaches.
enum class SessionScope { kMethod, kTool };

// Safe for any number of tasks.
class SessionApprovals {
 public:
  // Connection 0 is no known connection: nothing is kept for it.
  void Allow(std::uint64_t connectionKey, std::string_view toolId, std::string_view methodName, SessionScope scope);
  // The widest approval that covers the call, if any.
  std::optional<SessionScope> Covers(std::uint64_t connectionKey, std::string_view toolId,
                                     std::string_view methodName) const;
  // The connection ended: what was allowed for it ends too.
  void End(std::uint64_t connectionKey);
  // The method changed: what any session allowed of it, or of its whole
  // tool, ends.
  void Forget(std::string_view toolId, std::string_view methodName);
  // For tests: approvals kept now.
  std::size_t size() const;

 private:
  // (connection, tool, method); "" as the method stands for every method
  // of the tool (no method a server lists has an empty name).
  using Key = std::tuple<std::uint64_t, std::string, std::string>;
  mutable Mutex mu_;  // a leaf lock
  std::set<Key, std::less<>> allowed_ KES_GUARDED_BY(mu_);
};

}  // namespace kes
