// Decisions written as text, as the test cores find it easiest to give
// them: "" forwards the message, anything else replaces it.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "gateway/decision.h"

namespace kes::gateway {

inline Decision decisionFromText(std::string text) {
  if (text.empty()) return Forward{};
  return Replace{std::move(text)};
}

// A decision as text once settled (a held call waited for on the calling
// task): "" when it forwards the message.
inline std::string settledText(Decision decision) {
  if (auto* pending = std::get_if<Pending>(&decision)) decision = pending->call->wait();
  if (auto* replace = std::get_if<Replace>(&decision)) return std::move(replace->text);
  return std::string();
}

}  // namespace kes::gateway
