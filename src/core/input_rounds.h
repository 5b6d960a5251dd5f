// Calls a server answered with an "input required" result (the stateless
// revision's way of asking the client for something before it answers):
// the client's retry, carrying its answers, is the same logical call, so
// the policy decides it once. Kept in memory only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "protocol/jsonrpc.h"

namespace kes {

// What an "input required" answer holds: the server's state the retry
// must echo, and the requests it embeds, each written as the JSON-RPC
// request the server would have sent over a connection of its own (its
// key as the id).
struct InputRequired {
  std::string requestState;
  std::vector<JSONRPCRequest> serverRequests;
};
// nullopt for any other result (a final answer, or one that is no object).
std::optional<InputRequired> InputRequiredOf(std::string_view rawResult);

// Whether a call's params answer an earlier round ("inputResponses"), and
// the request state they echo ("" when none).
bool AnswersInputRound(const json::Value& params);
std::string EchoedRequestState(const json::Value& params);

// Safe for any number of tasks.
class InputRounds {
 public:
  // What is remembered at most: calls whose answer has not come (a refused
  // call is never answered by its server) and rounds not yet continued.
  static constexpr std::size_t kMaxCalls = 256;
  static constexpr std::size_t kMaxRounds = 64;

  // A tools/call on its way: its answer is matched by connection and id.
  void Sent(std::uint64_t connectionKey, const JSONRPCID& id, std::string toolId, std::string method,
            std::string arguments);
  // The server answered the call. An "input required" answer opens a round,
  // continued once by a retry of the same method with the same arguments
  // and the server's request state.
  void Answered(std::uint64_t connectionKey, const JSONRPCID& id, bool inputRequired, std::string_view requestState);
  // Whether a retry continues an open round; the round closes.
  bool Continues(std::string_view toolId, std::string_view method, std::string_view arguments,
                 std::string_view requestState);
  // The connection ended: its calls still waiting for an answer go.
  void End(std::uint64_t connectionKey);

 private:
  struct Call {
    std::uint64_t connectionKey = 0;
    JSONRPCID id;
    std::string toolId;
    std::string method;
    std::string arguments;
    std::string requestState;  // rounds only
  };
  mutable Mutex mu_;  // a leaf lock
  std::deque<Call> calls_ KES_GUARDED_BY(mu_);
  // A retry may come on another connection (a stateless HTTP client opens
  // them as it likes): rounds are the tool's.
  std::deque<Call> rounds_ KES_GUARDED_BY(mu_);
};

}  // namespace kes
