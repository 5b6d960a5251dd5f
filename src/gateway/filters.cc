#include "gateway/filters.h"

#include <fmt/format.h>

#include <optional>
#include <variant>
#include <vector>

#include "activity/activity.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "gateway/sessions.h"
#include "protocol/http_codec.h"
#include "protocol/sse_codec.h"

namespace kes::gateway {
namespace {

constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kSSEMessageCRLF = "event: message\r\ndata: ";
constexpr std::string_view kSSEMessageLF = "event: message\ndata: ";
// A status line is short; a longer one is cut before it reaches the log.
constexpr size_t kMaxLoggedStatusLine = 256;

enum class BodyType : int { kNone = 0, kJSON = 1, kSSEMessage = 2 };

// The header block as lines (split at CR LF). Joining them again with CR LF
// gives back the block byte for byte.
std::vector<std::string> headerLines(std::string_view headers) {
  std::vector<std::string> lines;
  for (std::string_view line : Split(headers, kCRLF)) lines.emplace_back(line);
  return lines;
}

std::string joinLines(const std::vector<std::string>& lines) { return Join(lines, kCRLF); }

// "application/json" in any letter case, parameters such as a charset
// allowed.
bool isJSONContentType(const std::vector<std::string>& lines) {
  constexpr std::string_view kName = "content-type:";
  for (const std::string& line : lines) {
    if (!StartsWithIgnoreCase(line, kName)) continue;
    std::string_view value = std::string_view(line).substr(kName.size());
    value = value.substr(0, value.find(';'));
    if (EqualsIgnoreCase(TrimSpace(value), "application/json")) return true;
  }
  return false;
}

void recordSessionHeaders(ConnectionContext& ctx, const std::vector<std::string>& lines) {
  constexpr std::string_view kName = "mcp-session-id: ";
  for (const std::string& line : lines) {
    if (!StartsWithIgnoreCase(line, kName)) continue;
    ctx.SetSessionId(std::string(TrimSpace(std::string_view(line).substr(kName.size()))), ctx.ToolId);
  }
}

// Points every Host line at the real server. Each line is rewritten where it
// stands, so a header such as X-Forwarded-Host that ends in the same text is
// left alone. Returns whether anything changed.
bool rewriteHostLines(ConnectionContext& ctx, std::vector<std::string>& lines) {
  constexpr std::string_view kName = "host: ";
  bool changed = false;
  for (std::string& line : lines) {
    if (!StartsWithIgnoreCase(line, kName)) continue;
    line = std::string(kName) + ctx.TargetURL.Host;
    changed = true;
  }
  return changed;
}

// "HTTP/1.1 30x ...": the server moved the endpoint somewhere we do not
// follow.
bool isRedirect(std::string_view headers) {
  constexpr std::string_view kProto = "HTTP/1.1 30";
  return StartsWithIgnoreCase(headers, kProto);
}

std::string statusLineOf(std::string_view headers) {
  std::string_view line = headers.substr(0, headers.find(kCRLF));
  return std::string(line.substr(0, kMaxLoggedStatusLine));
}

bool containsBraces(std::string_view body) {
  return body.find('{') != std::string_view::npos && body.find('}') != std::string_view::npos;
}

// Content-Length lines now state the replacement's length. Other lines stay
// as they came.
void rewriteContentLength(std::vector<std::string>& lines, size_t length) {
  constexpr std::string_view kName = "content-length:";
  for (std::string& line : lines) {
    if (!StartsWithIgnoreCase(line, kName)) continue;
    std::string_view value = std::string_view(line).substr(kName.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) continue;
    line = fmt::format("content-length: {}", length);
  }
}

void appendChunk(std::string& out, std::string_view data) { out += http::EncodeChunk(data); }

std::string serverName(ConnectionContext& ctx) {
  if (auto target = ctx.GetTargetConn()) return target->RemoteAddress();
  if (ctx.ServerPid > 0) return fmt::format("stdio pid {}", ctx.ServerPid);
  return "not connected";
}

// The level-2 traffic event, made before parsing so that payloads that then
// fail to parse are shown too.
void logTraffic(ConnectionContext& ctx, std::string_view payload, bool isClient) {
  if (ctx.ManagementIntr == nullptr) return;
  if (ctx.ManagementIntr->GetToolLogging(ctx.ToolId) != activity::LogLevelJSONRPC) return;
  std::string text;
  text.reserve(payload.size() + 64);
  if (isClient) {
    std::string local = ctx.ClientConn ? ctx.ClientConn->LocalAddress() : std::string("not connected");
    text = fmt::format("client ({}) -> server:\n", local);
  } else {
    text = fmt::format("server ({}) -> client:\n", serverName(ctx));
  }
  text += payload;
  activity::LogInfoEvent("Gateway", std::move(text));
}

Result<std::string> runJSONFilter(ConnectionContext& ctx, std::string_view json, bool isClient) {
  if (ctx.JSONFilter) return ctx.JSONFilter(ctx, json, isClient);
  return filterJSONMessage(ctx, json, isClient);
}

// One message after its parse: a client message that is not JSON-RPC is
// refused, a server's is forwarded as it came.
Result<std::string> filterMessage(ConnectionContext& ctx, const Result<JSONRPCMessage>& message, bool isClient) {
  if (!message) {
    log::Error("Failed to parse JSONRPC message", {{"error", message.error()}});
    if (isClient) return Fail(message.error());
    return std::string();
  }
  auto handled = handleJSONMessage(ctx, *message, isClient);
  if (!handled) {
    log::Error("Failed to handle JSONRPC message", {{"error", handled.error()}});
    return std::string();
  }
  return std::move(*handled);
}

Result<std::string> filterBatch(ConnectionContext& ctx, std::string_view payload, bool isClient) {
  auto elements = json::ParseRawArray(payload);
  if (!elements) {
    log::Error("Failed to unmarshal JSONRPC message", {{"error", elements.error()}});
    if (isClient) return Fail(elements.error());
    return std::string();
  }
  std::string out = "[";
  out.reserve(payload.size() + 2);
  for (std::string_view raw : *elements) {
    auto message = ParseJSONRPCMessage(raw);
    if (!message) {
      log::Error("Failed to parse JSONRPC message", {{"error", message.error()}});
      // A client element the policy cannot see must not reach the server,
      // and neither may the rest of its batch.
      if (isClient) return Fail(message.error());
      out += raw;
      out += ',';
      continue;
    }
    auto handled = handleJSONMessage(ctx, *message, isClient);
    if (!handled) {
      log::Error("Failed to handle JSONRPC message", {{"error", handled.error()}});
      out += raw;
    } else if (handled->empty()) {
      out += raw;
    } else {
      out += *handled;
    }
    out += ',';
  }
  if (out.back() == ',') out.pop_back();
  out += ']';
  return out;
}

// What to forward once the JSON filter has replaced the JSON of a unit.
std::string reframe(const HTTPMessage& message, std::vector<std::string>& lines, BodyType type,
                    std::string_view result) {
  if (type == BodyType::kJSON) {
    std::string out;
    if (message.IsChunk) {
      // A chunked JSON body: the replacement goes out as the unit's chunk,
      // the header block (without a length) as it stands.
      out = joinLines(lines);
      appendChunk(out, result);
    } else {
      rewriteContentLength(lines, result.size());
      out = joinLines(lines);
      out += result;
    }
    log::Info("filterHTTPMessage: returning new body", {{"bytes", out.size()}});
    return out;
  }
  std::string event;
  event.reserve(result.size() + kSSEMessageCRLF.size() + 4);
  event += kSSEMessageCRLF;
  event += result;
  event += "\r\n\r\n";
  std::string out = joinLines(lines);
  appendChunk(out, event);
  return out;
}

// "text/event-stream" in any letter case, parameters allowed.
bool isEventStreamContentType(const std::vector<std::string>& lines) {
  constexpr std::string_view kName = "content-type:";
  for (const std::string& line : lines) {
    if (!StartsWithIgnoreCase(line, kName)) continue;
    std::string_view value = std::string_view(line).substr(kName.size());
    value = value.substr(0, value.find(';'));
    if (EqualsIgnoreCase(TrimSpace(value), "text/event-stream")) return true;
  }
  return false;
}

// A stdio client reads one JSON value per line: a value written over
// several data lines is put on one.
void appendLine(std::string& out, std::string_view json) {
  if (json.find_first_of("\r\n") == std::string_view::npos) {
    out += json;
  } else {
    AppendCompactJSON(out, json);
  }
  out += '\n';
}

// An event-stream body: a Content-Length body, or the complete events of
// one chunk (the tunnel keeps an event split across chunks until its end
// has arrived). Every "message" event's JSON passes the JSON filter; other
// events, comments and priming events go on as they came.
Result<std::string> filterEventStream(ConnectionContext& ctx, const HTTPMessage& message,
                                      std::vector<std::string>& lines, const std::string& packet) {
  std::string_view body = message.Body;
  sse::Parsed parsed = sse::ParseEvents(body, /*atEnd=*/true);
  std::string out;
  std::string forStdioClient;
  bool changed = false;
  for (const sse::Event& event : parsed.events) {
    if (event.type == "endpoint" && ctx.ProtoType == ProtoType::ProtoTypeSSE && !ctx.ToolId.empty()) {
      // The announced message endpoint routes the client's later requests
      // to this tool.
      std::string endpoint(TrimSpace(event.data));
      if (!endpoint.empty()) ctx.SetSessionId(endpoint, ctx.ToolId);
      out += event.raw;
      continue;
    }
    char first = json::FirstNonSpace(event.data);
    if (event.type != "message" || !event.hasData || (first != '{' && first != '[')) {
      if (event.type == "message" && first != 0 && first != '{' && first != '[') {
        log::Error("JSON was expected but received", {{"bytes", event.data.size()}});
      }
      out += event.raw;
      continue;
    }
    auto result = runJSONFilter(ctx, event.data, message.IsClient);
    if (!result) {
      log::Error("Failed to filter JSONRPC message", {{"error", result.error()}});
      return Fail(result.error());
    }
    if (ctx.isMCPClient) {
      appendLine(forStdioClient, result->empty() ? std::string_view(event.data) : std::string_view(*result));
      continue;
    }
    if (result->empty() || *result == "[]") {
      out += event.raw;
      continue;
    }
    log::Info("Got modified message",
              {{"bytes", result->size()}, {"bodyType", static_cast<int>(BodyType::kSSEMessage)}});
    out += sse::ReplaceData(event, *result);
    changed = true;
  }
  if (ctx.isMCPClient) return forStdioClient;
  if (!changed) return packet;
  out += body.substr(parsed.consumed);
  if (message.IsChunk) {
    std::string framed = joinLines(lines);
    appendChunk(framed, out);
    return framed;
  }
  rewriteContentLength(lines, out.size());
  return joinLines(lines) + out;
}

// A client request, read whole by the tunnel and framed by Content-Length.
// Whatever its content type says, a body that could carry JSON-RPC is
// checked by the policy or refused: servers parse bodies they are not
// told are JSON, and a call the policy did not see must not reach them.
Result<std::string> filterClientRequest(ConnectionContext& ctx, const HTTPMessage& message,
                                        std::vector<std::string>& lines, const std::string& packet) {
  std::string_view body = message.Body;
  const bool marked = body.starts_with(kUtf8ByteOrderMark);
  if (marked) body.remove_prefix(kUtf8ByteOrderMark.size());
  if (TrimSpace(body).empty() && !marked) return packet;
  char first = json::FirstNonSpace(body);
  if (first != '{' && first != '[') {
    log::Error("JSON was expected but received", {{"bytes", body.size()}});
    return Fail(ErrNotJSONRPC());
  }
  auto result = runJSONFilter(ctx, body, /*isClient=*/true);
  if (!result) {
    log::Error("Failed to filter JSONRPC message", {{"error", result.error()}});
    return Fail(result.error());
  }
  if (!result->empty() && *result != "[]") {
    log::Info("Got modified message", {{"bytes", result->size()}, {"bodyType", static_cast<int>(BodyType::kJSON)}});
    return reframe(message, lines, BodyType::kJSON, *result);
  }
  // The mark goes no further: the server gets the JSON the policy read.
  if (marked) return reframe(message, lines, BodyType::kJSON, body);
  return packet;
}

}  // namespace

const Error& ErrNotJSONRPC() {
  static const Error err = Error::Sentinel("request body is not json-rpc");
  return err;
}

const Error& ErrInvalidUtf8() {
  static const Error err = Error::Sentinel("message is not valid utf-8");
  return err;
}

Result<std::string> filterHTTPMessage(ConnectionContext& ctx, const HTTPMessage& message) {
  std::vector<std::string> lines = headerLines(message.Headers);

  if (ctx.ProtoType == ProtoType::ProtoTypeHTTP) recordSessionHeaders(ctx, lines);

  std::string packet = message.Packet;
  if (message.IsClient && rewriteHostLines(ctx, lines)) {
    std::string headers = joinLines(lines);
    if (packet.starts_with(message.Headers)) {
      packet = headers + packet.substr(message.Headers.size());
    }
  }

  if (message.IsClient && !message.IsChunk && !ctx.isMCPClient) {
    return filterClientRequest(ctx, message, lines, packet);
  }

  if (!message.IsClient && isRedirect(message.Headers)) {
    // Only the status line: the other lines may carry cookies or tokens.
    log::Error("Got a redirection message from server", {{"status", statusLineOf(message.Headers)}});
    CloseTargetConn(ctx);
    CloseClientConn(ctx);
    return std::string();
  }

  // Event streams are read event by event, however they are framed. A later
  // chunk carries no header block; the tunnel hands those on only for event
  // streams, and a chunk of any other body holds no complete event.
  if (isEventStreamContentType(lines) || (message.IsChunk && message.Headers.empty())) {
    return filterEventStream(ctx, message, lines, packet);
  }

  BodyType type = BodyType::kNone;
  std::string_view body = message.Body;
  std::string_view json;
  if (isJSONContentType(lines)) {
    type = BodyType::kJSON;
    json = body;
  } else if (message.IsChunk && StartsWithIgnoreCase(body, kSSEMessageCRLF)) {
    type = BodyType::kSSEMessage;
    json = body.substr(kSSEMessageCRLF.size());
  } else if (message.IsChunk && StartsWithIgnoreCase(body, kSSEMessageLF)) {
    type = BodyType::kSSEMessage;
    json = body.substr(kSSEMessageLF.size());
  }

  // Bodies can hold secrets: only their sizes go to the log.
  if (type == BodyType::kNone) {
    if (containsBraces(body)) log::Error("Detected json but shouldn't", {{"bytes", body.size()}});
  } else if (char first = json::FirstNonSpace(json); first != '{' && first != '[') {
    log::Error("JSON was expected but received", {{"bytes", json.size()}});
  } else {
    auto result = runJSONFilter(ctx, json, message.IsClient);
    if (!result) {
      log::Error("Failed to filter JSONRPC message", {{"error", result.error()}});
      return Fail(result.error());
    }
    // A stdio client gets bare JSON values, never HTTP framing.
    if (ctx.isMCPClient) return result->empty() ? std::string(json) : std::move(*result);
    if (result->empty() || *result == "[]") return packet;
    log::Info("Got modified message", {{"bytes", result->size()}, {"bodyType", static_cast<int>(type)}});
    return reframe(message, lines, type, *result);
  }

  if (ctx.isMCPClient) return std::string();
  return packet;
}

Result<std::string> filterJSONMessage(ConnectionContext& ctx, std::string_view payload, bool isClient) {
  logTraffic(ctx, payload, isClient);

  // The policy reads a lenient decoding of the payload, the server may read
  // the bytes differently: a client payload that is not UTF-8 is refused
  // rather than forwarded unchecked.
  if (isClient && !IsValidUtf8(payload)) {
    log::Error("Failed to parse JSONRPC message", {{"error", ErrInvalidUtf8()}});
    return Fail(ErrInvalidUtf8());
  }
  if (json::FirstNonSpace(payload) == '[') return filterBatch(ctx, payload, isClient);

  return filterMessage(ctx, ParseJSONRPCMessage(payload), isClient);
}

Result<std::string> filterParsedMessage(ConnectionContext& ctx, const CanonicalMessage& parsed, bool isClient) {
  logTraffic(ctx, parsed.text, isClient);
  // The canonical text is UTF-8 by construction: the writer replaced what
  // was not, and the relay refused such values before encoding them.
  if (json::FirstNonSpace(parsed.text) == '[') return filterBatch(ctx, parsed.text, isClient);
  return filterMessage(ctx, parsed.message, isClient);
}

bool usesGatewayJSONFilter(const ConnectionContext& ctx) {
  using Filter = Result<std::string> (*)(ConnectionContext&, std::string_view, bool);
  const Filter* filter = ctx.JSONFilter.target<Filter>();
  return filter != nullptr && *filter == &filterJSONMessage;
}

Result<std::string> handleJSONMessage(ConnectionContext& ctx, const JSONRPCMessage& message, bool isClient) {
  Decision decision = KES_TRY(decideJSONMessage(ctx, message, isClient));
  return settledText(std::move(decision));
}

Result<Decision> decideJSONMessage(ConnectionContext& ctx, const JSONRPCMessage& message, bool isClient) {
  if (ctx.ManagementIntr == nullptr) return Fail("no management interface");
  std::string requestedMethod;
  const auto* request = std::get_if<JSONRPCRequest>(&message);
  const auto* response = std::get_if<JSONRPCResponse>(&message);

  // Without a session (a stateless server, or before initialize has one)
  // requests pair with their answers on the connection itself.
  std::string pairing = ctx.GetSessionId();
  if (isClient && request != nullptr) {
    if (pairing.empty()) pairing = ctx.ExchangeKey();
    auto added = ctx.sessions().addRequest(pairing, request->ID, request->Method);
    if (!added) log::Error("Failed to add request", {{"error", added.error()}});
  }
  if (!isClient && response != nullptr) {
    requestedMethod = ctx.sessions().getRequestedMethod(pairing, response->ID);
    if (requestedMethod.empty()) {
      pairing = ctx.ExchangeKey();
      requestedMethod = ctx.sessions().getRequestedMethod(pairing, response->ID);
    }
    if (requestedMethod.empty()) requestedMethod = "initialize";
  }

  Decision decision = KES_TRY(
      ctx.ManagementIntr->FilterConnectionMessage(ctx.ConnectionKey, ctx.ToolId, message, isClient, requestedMethod));

  if (!isClient && response != nullptr) ctx.sessions().deleteRequest(pairing, response->ID);
  return decision;
}

namespace {

std::string errorAnswer(std::string_view rawId, JSONRPCErrorCode code, const Error& cause) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  AppendCompactJSON(out, rawId);
  fmt::format_to(std::back_inserter(out), R"(,"error":{{"code":{},"message":)", code);
  json::AppendString(out, fmt::format("request refused by the gateway: {}", cause.Message()));
  out += "}}";
  return out;
}

// The answer for one object of the payload: only requests (an id and a
// method) expect one.
std::string answerFor(std::string_view element, const Error& cause) {
  auto members = json::ParseRawObject(element);
  if (!members) return errorAnswer("null", kParseErrorCode, cause);
  std::string_view id;
  bool hasMethod = false;
  for (const json::RawMember& m : *members) {
    if (m.name == "id") id = m.raw;
    if (m.name == "method") hasMethod = true;
  }
  if (id.empty() || !hasMethod) return std::string();
  char first = json::FirstNonSpace(id);
  // An id that is neither a string nor a number cannot be echoed back.
  if (first != '"' && first != '-' && (first < '0' || first > '9')) id = "null";
  return errorAnswer(id, kInvalidRequestCode, cause);
}

}  // namespace

std::string refusalAnswer(std::string_view payload, const Error& cause) {
  // A request refused for its bytes is still one its client waits for: its
  // id is read from the lenient decoding, so the answer names it.
  std::string readable;
  if (!IsValidUtf8(payload)) {
    if (auto decoded = json::Canonicalize(payload)) {
      readable = std::move(*decoded);
      payload = readable;
    }
  }
  if (json::FirstNonSpace(payload) != '[') return answerFor(payload, cause);
  auto elements = json::ParseRawArray(payload);
  if (!elements) return errorAnswer("null", kParseErrorCode, cause);
  std::string out;
  for (std::string_view element : *elements) {
    std::string answer = answerFor(element, cause);
    if (answer.empty()) continue;
    out += out.empty() ? "[" : ",";
    out += answer;
  }
  if (!out.empty()) out += ']';
  return out;
}

}  // namespace kes::gateway
