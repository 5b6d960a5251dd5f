// What the stdio client says to its client application when the gateway
// cannot be reached. A client that only sees its server exit shows an
// unexplained failed start; answering its requests with an error that says
// why puts the reason in the client's own error display instead.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/io.h"
#include "protocol/json_value_scanner.h"
#include "protocol/jsonrpc.h"

namespace kes::gateway {

inline constexpr std::string_view kNotRunningMessage = "Kestrune is not running: start Kestrune to use this tool";
// JSON-RPC's range for errors a server defines for itself.
inline constexpr JSONRPCErrorCode kNotRunningCode = -32000;

// Push-style: the client's bytes in, the answers they call for out. Each
// request gets the error with its own id; notifications, responses and
// values that are not JSON-RPC get nothing, since no answer would be read.
// The gateway answers a stdio client it refuses the same way, with its
// own reason as the message.
class NotRunningAnswers {
 public:
  explicit NotRunningAnswers(std::string message = std::string(kNotRunningMessage)) : message_(std::move(message)) {}
  // Returns the answers, one line each, for the values these bytes complete.
  std::string Feed(std::string_view bytes);
  // The client's stream ended: a value cut off by the end is dropped.
  std::string End();

 private:
  std::string drain();

  const std::string message_;
  JSONValueScanner scanner_;
  bool skipping_ = false;
};

// The error answer to one request id, with its line feed.
std::string NotRunningAnswer(const JSONRPCID& id, std::string_view message = kNotRunningMessage);

// Answers the client until its input ends or either stream fails.
Status AnswerNotRunning(io::Reader& in, io::Writer& out);

}  // namespace kes::gateway
