#include "gateway/held_calls.h"

#include <fmt/format.h>

#include <utility>

#include "base/json.h"

namespace kes::gateway {
namespace {

// Settles at once into the placeholder, so a filter that waits does not.
class Placeholder final : public PendingCall {
 public:
  explicit Placeholder(std::string text) : decision_(Replace{std::move(text)}) {}
  Decision wait() override { return decision_; }
  void onDone(Done done) override { done(decision_); }

 private:
  const Decision decision_;
};

// What goes in a placeholder's place; nullopt when `text` is none of them.
std::optional<std::string_view> settledText(std::string_view text, std::string_view forwarded,
                                            const std::vector<HeldCall>& calls,
                                            const std::vector<std::optional<Decision>>& decisions) {
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].placeholder != text) continue;
    const auto* replace = decisions[i] ? std::get_if<Replace>(&*decisions[i]) : nullptr;
    return replace ? std::string_view(replace->text) : forwarded;
  }
  return std::nullopt;
}

}  // namespace

Result<Decision> HoldingCore::FilterMCPMessage(std::string_view toolId, const JSONRPCMessage& message, bool isClient,
                                               std::string_view requestedMethod) {
  return hold(KES_TRY(core_->FilterMCPMessage(toolId, message, isClient, requestedMethod)));
}

Result<Decision> HoldingCore::FilterConnectionMessage(std::uint64_t connectionKey, std::string_view toolId,
                                                      const JSONRPCMessage& message, bool isClient,
                                                      std::string_view requestedMethod) {
  return hold(KES_TRY(core_->FilterConnectionMessage(connectionKey, toolId, message, isClient, requestedMethod)));
}

Decision HoldingCore::hold(Decision decision) {
  auto* pending = std::get_if<Pending>(&decision);
  if (pending == nullptr) return decision;
  // A JSON string holding a NUL: valid where a batch element goes, and no
  // element the filters pass on (a string is no JSON-RPC message).
  std::string placeholder = fmt::format("\"\\u0000kestrune-held-{}\"", nextPlaceholder_++);
  held_.push_back(HeldCall{placeholder, pending->call});
  return Decision(Pending{std::make_shared<Placeholder>(std::move(placeholder))});
}

std::string settledValue(std::string_view forwarded, std::string_view filtered, const std::vector<HeldCall>& calls,
                         const std::vector<std::optional<Decision>>& decisions) {
  if (auto whole = settledText(filtered, forwarded, calls, decisions)) return std::string(*whole);
  auto elements = json::ParseRawArray(filtered);
  auto originals = json::ParseRawArray(forwarded);
  if (!elements || !originals || elements->size() != originals->size()) return std::string(forwarded);
  std::string out = "[";
  for (size_t i = 0; i < elements->size(); ++i) {
    if (i > 0) out += ',';
    auto settled = settledText((*elements)[i], (*originals)[i], calls, decisions);
    out += settled ? *settled : (*elements)[i];
  }
  out += ']';
  return out;
}

}  // namespace kes::gateway
