// The JSON-RPC model: messages read from a peer, re-encoded, and read again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "protocol/jsonrpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto message = kes::ParseJSONRPCMessage(text)) {
    std::string encoded = kes::EncodeJSONRPC(*message);
    kes::fuzz::check(kes::ParseJSONRPCMessage(encoded).has_value());
  }
  // Read as sent: the text is the input itself, and what parses as a
  // message parses the same from its own text; a request's params decoded
  // in that one parse read as the policy reads them.
  if (auto sent = kes::ParseMessageAsSent(text)) {
    kes::fuzz::check(sent->text == text);
    if (sent->message) {
      kes::fuzz::check(kes::ParseJSONRPCMessage(sent->text).has_value());
      if (const auto* request = std::get_if<kes::JSONRPCRequest>(&*sent->message)) {
        (void)kes::UnmarshalRequestParams(*request);
      }
    }
  }
  std::string out;
  kes::AppendCompactJSON(out, text);
  return 0;
}
