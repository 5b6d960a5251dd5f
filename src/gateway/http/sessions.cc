#include "gateway/http/sessions.h"

namespace kes::gateway {

void SessionTable::addSession(const std::string& sessionId, const std::string& toolId) {
  MutexLock lock(mu_);
  auto it = sessions_.find(sessionId);
  if (it != sessions_.end()) {
    ++it->second.Refs;
    return;
  }
  sessions_.emplace(sessionId, SessionRef{1, sessionId, toolId, {}});
}

std::string SessionTable::getSessionToolId(const std::string& sessionId) const {
  MutexLock lock(mu_);
  auto it = sessions_.find(sessionId);
  return it == sessions_.end() ? std::string() : it->second.ToolId;
}

void SessionTable::updateSessionToolId(const std::string& sessionId, const std::string& toolId) {
  MutexLock lock(mu_);
  auto it = sessions_.find(sessionId);
  if (it != sessions_.end()) it->second.ToolId = toolId;
}

Result<bool> SessionTable::addRequest(const std::string& sessionId, const JSONRPCID& id, const std::string& method) {
  MutexLock lock(mu_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return Fail("session not found");
  it->second.PendingClientRequests[id] = method;
  return true;
}

std::string SessionTable::getRequestedMethod(const std::string& sessionId, const JSONRPCID& id) const {
  MutexLock lock(mu_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return {};
  auto req = it->second.PendingClientRequests.find(id);
  return req == it->second.PendingClientRequests.end() ? std::string() : req->second;
}

void SessionTable::deleteRequest(const std::string& sessionId, const JSONRPCID& id) {
  MutexLock lock(mu_);
  auto it = sessions_.find(sessionId);
  if (it != sessions_.end()) it->second.PendingClientRequests.erase(id);
}

void SessionTable::deleteSession(const std::string& sessionId) {
  MutexLock lock(mu_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return;
  if (--it->second.Refs <= 0) sessions_.erase(it);
}

size_t SessionTable::pendingRequests(const std::string& sessionId) const {
  MutexLock lock(mu_);
  auto it = sessions_.find(sessionId);
  return it == sessions_.end() ? 0 : it->second.PendingClientRequests.size();
}

std::vector<JSONRPCID> SessionTable::takePendingRequests(const std::string& sessionId) {
  MutexLock lock(mu_);
  std::vector<JSONRPCID> ids;
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return ids;
  for (const auto& [id, _] : it->second.PendingClientRequests) ids.push_back(id);
  it->second.PendingClientRequests.clear();
  return ids;
}

int64_t SessionTable::refs(const std::string& sessionId) const {
  MutexLock lock(mu_);
  auto it = sessions_.find(sessionId);
  return it == sessions_.end() ? 0 : it->second.Refs;
}

size_t SessionTable::size() const {
  MutexLock lock(mu_);
  return sessions_.size();
}

SessionTable& Sessions() {
  static SessionTable table;
  return table;
}

}  // namespace kes::gateway
