#include "core/session_approvals.h"

#include <tuple>

#include "base/mutex.h"

namespace kes {

void SessionApprovals::Allow(std::uint64_t connectionKey, std::string_view toolId, std::string_view methodName,
                             SessionScope scope) {
  if (connectionKey == 0 || toolId.empty() || methodName.empty()) return;
  MutexLock lock(mu_);
  allowed_.emplace(connectionKey, std::string(toolId), scope == SessionScope::kTool ? "" : std::string(methodName));
}

std::optional<SessionScope> SessionApprovals::Covers(std::uint64_t connectionKey, std::string_view toolId,
                                                     std::string_view methodName) const {
  if (connectionKey == 0 || methodName.empty()) return std::nullopt;
  MutexLock lock(mu_);
  if (allowed_.contains(Key{connectionKey, std::string(toolId), ""})) return SessionScope::kTool;
  if (allowed_.contains(Key{connectionKey, std::string(toolId), std::string(methodName)})) return SessionScope::kMethod;
  return std::nullopt;
}

void SessionApprovals::End(std::uint64_t connectionKey) {
  MutexLock lock(mu_);
  auto first = allowed_.lower_bound(Key{connectionKey, "", ""});
  auto it = first;
  while (it != allowed_.end() && std::get<0>(*it) == connectionKey) ++it;
  allowed_.erase(first, it);
}

std::size_t SessionApprovals::size() const {
  MutexLock lock(mu_);
  return allowed_.size();
}

void SessionApprovals::Forget(std::string_view toolId, std::string_view methodName) {
  MutexLock lock(mu_);
  std::erase_if(allowed_, [&](const Key& key) {
    return std::get<1>(key) == toolId && (std::get<2>(key).empty() || std::get<2>(key) == methodName);
  });
}

}  // namespace kes
