// JSON-RPC 2.0 messages as they pass the gateway: classified once, with
// params, results and error data kept as the exact raw JSON text so that
// whoever needs them decodes them into the shape they expect.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/json.h"

namespace kes {

using JSONRPCErrorCode = std::int64_t;

inline constexpr std::string_view kJSONRPCVersion = "2.0";

// Ids longer than this are refused: every pending request keeps its id, and
// no client needs more to tell its requests apart.
inline constexpr size_t kMaxJSONRPCIDLength = 1024;

// A request id, a JSON string or number, kept as the exact text the peer
// wrote so that an answer made here carries it back byte for byte (and an
// integer beyond a double's precision keeps its digits).
//
// Ids are compared by value, not by text: numbers by their exact decimal
// value (1, 1.0 and 1e0 are one id; 2^53 and 2^53+1 are two), strings by
// their characters once escapes are resolved, and a string never equals a
// number. A server that re-encodes the id it read (JavaScript writes 1.0
// back as 1) still answers the request it was sent.
//
// The default id is null: the id of an answer to a message that could not
// be read, or of a response that had none.
class JSONRPCID {
 public:
  JSONRPCID() = default;
  // Most code and every test names ids by number.
  JSONRPCID(std::int64_t number);  // NOLINT(google-explicit-constructor)

  // A JSON string or number literal; anything else fails.
  static Result<JSONRPCID> FromJSON(std::string_view raw);

  bool isNull() const { return text_.empty(); }
  bool isString() const { return !text_.empty() && text_.front() == '"'; }
  // The JSON text as sent, "null" for the null id.
  std::string_view text() const { return isNull() ? std::string_view("null") : std::string_view(text_); }

  friend bool operator==(const JSONRPCID& a, const JSONRPCID& b) { return a.key_ == b.key_; }
  friend std::strong_ordering operator<=>(const JSONRPCID& a, const JSONRPCID& b) { return a.key_ <=> b.key_; }

 private:
  std::string text_;  // empty for null
  std::string key_;   // the value the id is compared by
};

struct JSONRPCRequest {
  std::string JSONRPC;
  std::string Method;
  std::optional<std::string> Params;  // raw JSON text; absent when not sent
  JSONRPCID ID;                       // never null
  // Params already decoded by the parse that read the message, so that
  // UnmarshalRequestParams need not parse them again; may be null.
  std::shared_ptr<const json::Value> DecodedParams;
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
  JSONRPCID ID;                       // null when missing or null
};

using JSONRPCMessage = std::variant<JSONRPCRequest, JSONRPCNotification, JSONRPCResponse>;

// Classifies and decodes one JSON-RPC message (one JSON object).
Result<JSONRPCMessage> ParseJSONRPCMessage(std::string_view data);

// A value parsed once on its way through the gateway: the text that is
// forwarded when nothing replaces it, and the JSON-RPC message read from
// that same parse, or why it is none. A request carries its params decoded.
struct CanonicalMessage {
  std::string text;
  Result<JSONRPCMessage> message;
  // Some object in the text names a member twice: readers may then differ
  // on what it says (set by ParseMessageAsSent only).
  bool repeatedNames = false;
};
// The text is `raw` itself, byte for byte (members, numbers and escapes as
// they came). Fails only when `raw` is not JSON (text that is not UTF-8
// included); the message and its error are ParseJSONRPCMessage's for it.
Result<CanonicalMessage> ParseMessageAsSent(std::string_view raw);

// The "requestId" a "notifications/cancelled" notification's raw params
// name; none when they name no string or number id.
std::optional<JSONRPCID> CancelledRequestId(std::string_view rawParams);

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
