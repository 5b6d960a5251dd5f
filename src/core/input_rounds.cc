#include "core/input_rounds.h"

#include <algorithm>
#include <utility>

namespace kes {

std::optional<InputRequired> InputRequiredOf(std::string_view rawResult) {
  // Most answers are final: they are not decoded again for this.
  if (rawResult.find("input_required") == std::string_view::npos) return std::nullopt;
  auto result = json::Parse(rawResult);
  if (!result || !result->isObject()) return std::nullopt;
  const json::Value* type = result->find("resultType");
  if (type == nullptr || !type->isString() || type->asString() != "input_required") return std::nullopt;
  InputRequired out;
  out.requestState = EchoedRequestState(*result);
  const json::Value* requests = result->find("inputRequests");
  if (requests == nullptr || !requests->isObject()) return out;
  for (const auto& [key, request] : requests->asObject()) {
    const json::Value* method = request.isObject() ? request.find("method") : nullptr;
    if (method == nullptr || !method->isString()) continue;
    JSONRPCRequest embedded;
    embedded.JSONRPC = "2.0";
    embedded.Method = method->asString();
    if (const json::Value* params = request.find("params")) embedded.Params = json::Encode(*params);
    std::string id;
    json::AppendString(id, key);
    auto parsed = JSONRPCID::FromJSON(id);
    if (!parsed) continue;
    embedded.ID = std::move(*parsed);
    out.serverRequests.push_back(std::move(embedded));
  }
  return out;
}

bool AnswersInputRound(const json::Value& params) {
  return params.isObject() && params.find("inputResponses") != nullptr;
}

std::string EchoedRequestState(const json::Value& params) {
  const json::Value* state = params.isObject() ? params.find("requestState") : nullptr;
  return state != nullptr && state->isString() ? state->asString() : std::string();
}

void InputRounds::Sent(std::uint64_t connectionKey, const JSONRPCID& id, std::string toolId, std::string method,
                       std::string arguments) {
  MutexLock lock(mu_);
  if (calls_.size() >= kMaxCalls) calls_.pop_front();
  calls_.push_back({connectionKey, id, std::move(toolId), std::move(method), std::move(arguments), {}});
}

void InputRounds::Answered(std::uint64_t connectionKey, const JSONRPCID& id, bool inputRequired,
                           std::string_view requestState) {
  MutexLock lock(mu_);
  auto it = std::find_if(calls_.begin(), calls_.end(),
                         [&](const Call& c) { return c.connectionKey == connectionKey && c.id == id; });
  if (it == calls_.end()) return;
  Call call = std::move(*it);
  calls_.erase(it);
  if (!inputRequired) return;
  call.requestState = std::string(requestState);
  if (rounds_.size() >= kMaxRounds) rounds_.pop_front();
  rounds_.push_back(std::move(call));
}

bool InputRounds::Continues(std::string_view toolId, std::string_view method, std::string_view arguments,
                            std::string_view requestState) {
  MutexLock lock(mu_);
  auto it = std::find_if(rounds_.begin(), rounds_.end(), [&](const Call& c) {
    return c.toolId == toolId && c.method == method && c.arguments == arguments && c.requestState == requestState;
  });
  if (it == rounds_.end()) return false;
  rounds_.erase(it);
  return true;
}

void InputRounds::End(std::uint64_t connectionKey) {
  MutexLock lock(mu_);
  std::erase_if(calls_, [&](const Call& c) { return c.connectionKey == connectionKey; });
}

}  // namespace kes
