// The message filters every relayed message passes: they keep the session
// bookkeeping up to date, point the client's Host at the real server, make
// the level-2 traffic events, hand each JSON-RPC message to the core's
// policy, and re-frame replacements so HTTP and SSE framing stays valid.
//
// Both filters keep no state of their own and may run on both relay
// directions of a connection and on many connections at once.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "gateway/connection_context.h"
#include "gateway/http_message.h"
#include "protocol/jsonrpc.h"

namespace kes::gateway {

// An HTTPMessageFilter. The result is what to forward; an empty result means
// nothing is forwarded (a redirect, or a non-JSON unit toward a stdio
// client). An error means the relay direction should end.
Result<std::string> filterHTTPMessage(ConnectionContext& ctx, const HTTPMessage& message);

// A JSONRPCMessageFilter for one payload: one message or a batch. An empty
// result means forward the payload as it came. Fails only for a client
// payload that cannot be checked by the policy, which must not be forwarded.
Result<std::string> filterJSONMessage(ConnectionContext& ctx, std::string_view payload, bool isClient);

// One parsed message: records and pairs pending requests through the
// connection's session and asks the core's policy. The empty string means
// unchanged, anything else is the replacement.
Result<std::string> handleJSONMessage(ConnectionContext& ctx, const JSONRPCMessage& message, bool isClient);

}  // namespace kes::gateway
