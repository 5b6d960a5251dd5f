// JSON-RPC 2.0 messages as they pass the gateway: classified once, with
// params, results and error data kept as the exact raw JSON text so that
// whoever needs them decodes them into the shape they expect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/json.h"

namespace kes {

using JSONRPCErrorCode = std::int64_t;

inline constexpr std::string_view kJSONRPCVersion = "2.0";

struct JSONRPCRequest {
  std::string JSONRPC;
  std::string Method;
  std::optional<std::string> Params;  // raw JSON text; absent when not sent
  std::int64_t ID = 0;
};

struct JSONRPCNotification {
  std::string JSONRPC;
  std::string Method;
  std::optional<std::string> Params;
};

struct JSONRPCError {
  JSONRPCErrorCode Code = 0;
  std::string Message;
  std::optional<std::string> Data;
};

struct JSONRPCResponse {
  std::string JSONRPC;
  std::optional<std::string> Result;  // present even when the value is null
  std::optional<JSONRPCError> Error;  // absent when missing or null
  std::int64_t ID = 0;
};

using JSONRPCMessage = std::variant<JSONRPCRequest, JSONRPCNotification, JSONRPCResponse>;

// Classifies and decodes one JSON-RPC message (one JSON object).
Result<JSONRPCMessage> ParseJSONRPCMessage(std::string_view data);

// Decodes the request's params into an object. A null params gives an empty
// object; missing params fail with "request has no parameters".
Result<json::Value> UnmarshalRequestParams(const JSONRPCRequest& request);

// Compact JSON with members in record order; raw members are compacted
// (insignificant white space dropped, member order and number text kept).
std::string EncodeJSONRPC(const JSONRPCMessage& message);
std::string EncodeJSONRPC(const JSONRPCRequest& request);
std::string EncodeJSONRPC(const JSONRPCNotification& notification);
std::string EncodeJSONRPC(const JSONRPCResponse& response);

// The compact form of one raw JSON value, as EncodeJSONRPC writes it.
void AppendCompactJSON(std::string& out, std::string_view raw);

}  // namespace kes
