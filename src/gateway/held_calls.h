// Lets a relay on the event loop run today's filters without blocking the
// loop on a call held for the user. The filters settle a held call by
// waiting on it; this core interface hands them a placeholder that settles
// at once instead (a JSON string no message can be), and keeps the real
// call for the relay, which subscribes to it and puts the answer in the
// placeholder's place once it has come.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/decision.h"
#include "gateway/gateway_interface.h"

namespace kes::gateway {

struct HeldCall {
  std::string placeholder;  // what the filters wrote in the call's place
  std::shared_ptr<PendingCall> call;
};

class HoldingCore final : public GatewayInterface {
 public:
  explicit HoldingCore(GatewayInterface* core) : core_(core) {}
  GatewayInterface* core() const { return core_; }

  // The calls held since the last take, in the order the filters met them.
  std::vector<HeldCall> takeHeld() { return std::exchange(held_, {}); }

  Result<Decision> FilterMCPMessage(std::string_view toolId, const JSONRPCMessage& message, bool isClient,
                                    std::string_view requestedMethod) override;
  Result<Decision> FilterConnectionMessage(std::uint64_t connectionKey, std::string_view toolId,
                                           const JSONRPCMessage& message, bool isClient,
                                           std::string_view requestedMethod) override;
  void OnClientGone(std::uint64_t connectionKey) override { core_->OnClientGone(connectionKey); }
  void OnRequestCancelled(std::uint64_t connectionKey, const JSONRPCID& requestId) override {
    core_->OnRequestCancelled(connectionKey, requestId);
  }
  activity::LogLevel GetToolLogging(std::string_view toolId) override { return core_->GetToolLogging(toolId); }
  void OnClosedConnection(std::string_view toolId, const std::shared_ptr<io::Conn>& targetConn) override {
    core_->OnClosedConnection(toolId, targetConn);
  }
  void OnNewConnection(std::string_view toolId, const std::shared_ptr<io::Conn>& clientConn) override {
    core_->OnNewConnection(toolId, clientConn);
  }
  ServerInfo ToolIdToServerInfo(std::string_view toolId, const std::shared_ptr<io::Conn>& clientConn) override {
    return core_->ToolIdToServerInfo(toolId, clientConn);
  }
  std::optional<UpstreamVerdict> OnUpstreamRefused(std::string_view toolId, int status,
                                                   std::string_view wwwAuthenticate, int recoveries) override {
    return core_->OnUpstreamRefused(toolId, status, wwwAuthenticate, recoveries);
  }

 private:
  // Keeps a held call and gives the filters its placeholder instead.
  Decision hold(Decision decision);

  GatewayInterface* const core_;
  std::vector<HeldCall> held_;
  uint64_t nextPlaceholder_ = 0;
};

// The value's text once every held call in it has settled: `forwarded` is
// the value as it goes on when nothing replaces it, `filtered` what the
// filters made of it with the placeholders in it (one message, or a batch
// with one element per element of `forwarded`).
std::string settledValue(std::string_view forwarded, std::string_view filtered, const std::vector<HeldCall>& calls,
                         const std::vector<std::optional<Decision>>& decisions);

}  // namespace kes::gateway
