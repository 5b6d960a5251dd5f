#include "protocol/jsonrpc.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "base/strings.h"

namespace kes {
namespace {

using Members = std::vector<json::RawMember>;

std::string_view kindOf(std::string_view raw) {
  switch (json::FirstNonSpace(raw)) {
    case 'n': return "null";
    case 't':
    case 'f': return "bool";
    case '"': return "string";
    case '[': return "array";
    case '{': return "object";
    default: return "number";
  }
}

// Long number texts are cut in error messages so that a hostile peer cannot
// make them grow with its input.
std::string excerpt(std::string_view raw) {
  constexpr size_t kMax = 32;
  if (raw.size() <= kMax) return std::string(raw);
  return std::string(raw.substr(0, kMax)) + "...";
}

// The decoders below apply one member onto a record the way a struct decoder
// does: a null leaves the field unchanged, a later duplicate overrides.
Status decodeString(std::string_view field, std::string_view raw, std::string& out) {
  std::string_view kind = kindOf(raw);
  if (kind == "null") return Ok();
  if (kind != "string") return Fail(fmt::format("cannot unmarshal {} into field {} of type string", kind, field));
  // The texts here come from a parse that already checked them: a literal
  // without escapes is its own contents.
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"' && raw.find('\\') == std::string_view::npos) {
    out.assign(raw.substr(1, raw.size() - 2));
    return Ok();
  }
  json::Value v = KES_TRY(json::Parse(raw));
  out = v.asString();
  return Ok();
}

Status decodeInt64(std::string_view field, std::string_view raw, std::int64_t& out) {
  std::string_view kind = kindOf(raw);
  if (kind == "null") return Ok();
  if (kind != "number") return Fail(fmt::format("cannot unmarshal {} into field {} of type int64", kind, field));
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  if (ec != std::errc() || end != raw.data() + raw.size()) {
    return Fail(fmt::format("cannot unmarshal number {} into field {} of type int64", excerpt(raw), field));
  }
  out = value;
  return Ok();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Index past the digits that start at t[i].
size_t skipDigits(std::string_view t, size_t i) {
  while (i < t.size() && isDigit(t[i])) ++i;
  return i;
}

// The JSON number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJSONNumber(std::string_view t) {
  size_t i = (!t.empty() && t[0] == '-') ? 1 : 0;
  if (i >= t.size() || !isDigit(t[i])) return false;
  i = t[i] == '0' ? i + 1 : skipDigits(t, i);
  if (i < t.size() && t[i] == '.') {
    size_t start = ++i;
    i = skipDigits(t, i);
    if (i == start) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t start = i;
    i = skipDigits(t, i);
    if (i == start) return false;
  }
  return i == t.size();
}

// The exact decimal value of a valid JSON number as significant digits and
// a power of ten, so that 15, 15.0 and 1.5e1 give one key. Zero has one key
// whatever its sign. An exponent too long to add up keeps the text itself
// as the key: such ids then only match when written alike.
std::string numberKey(std::string_view t) {
  constexpr size_t kMaxExponentDigits = 15;
  std::string out = "n";
  bool negative = t.front() == '-';
  if (negative) t.remove_prefix(1);
  std::string digits;
  std::int64_t exponent = 0;
  size_t i = skipDigits(t, 0);
  digits.append(t.substr(0, i));
  if (i < t.size() && t[i] == '.') {
    size_t end = skipDigits(t, i + 1);
    digits.append(t.substr(i + 1, end - i - 1));
    exponent -= static_cast<std::int64_t>(end - i - 1);
    i = end;
  }
  if (i < t.size()) {
    std::string_view e = t.substr(i + 1);
    bool negativeExponent = !e.empty() && e.front() == '-';
    if (!e.empty() && (e.front() == '-' || e.front() == '+')) e.remove_prefix(1);
    if (e.size() > kMaxExponentDigits) return "x" + std::string(negative ? "-" : "") + std::string(t);
    std::int64_t value = 0;
    std::from_chars(e.data(), e.data() + e.size(), value);
    exponent += negativeExponent ? -value : value;
  }
  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return "n0";
  digits.erase(0, first);
  while (digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  if (negative) out += '-';
  out += digits;
  out += 'e';
  out += std::to_string(exponent);
  return out;
}

Status decodeID(std::string_view raw, JSONRPCID& out) {
  std::string_view kind = kindOf(raw);
  if (kind == "null") return Ok();
  if (kind != "string" && kind != "number") {
    return Fail(fmt::format("cannot unmarshal {} into field id of type string or number", kind));
  }
  out = KES_TRY(JSONRPCID::FromJSON(raw));
  return Ok();
}

Status decodeError(std::string_view raw, std::optional<JSONRPCError>& out) {
  std::string_view kind = kindOf(raw);
  if (kind == "null") {
    out.reset();
    return Ok();
  }
  if (kind != "object") return Fail(fmt::format("cannot unmarshal {} into field error of type JSONRPCError", kind));
  Members members = KES_TRY(json::ParseRawObject(raw));
  if (!out) out.emplace();
  for (const json::RawMember& m : members) {
    if (m.name == "code") {
      KES_TRY(decodeInt64("error.code", m.raw, out->Code));
    } else if (m.name == "message") {
      KES_TRY(decodeString("error.message", m.raw, out->Message));
    } else if (m.name == "data") {
      out->Data = std::string(m.raw);
    }
  }
  return Ok();
}

Result<JSONRPCRequest> decodeRequest(const Members& members) {
  JSONRPCRequest r;
  for (const json::RawMember& m : members) {
    if (m.name == "jsonrpc") {
      KES_TRY(decodeString("jsonrpc", m.raw, r.JSONRPC));
    } else if (m.name == "method") {
      KES_TRY(decodeString("method", m.raw, r.Method));
    } else if (m.name == "params") {
      r.Params = std::string(m.raw);
    } else if (m.name == "id") {
      KES_TRY(decodeID(m.raw, r.ID));
    }
  }
  // A null id cannot be answered: the answer would read as one to a
  // message that could not be parsed.
  if (r.ID.isNull()) return Fail("request id is null");
  return r;
}

Result<JSONRPCNotification> decodeNotification(const Members& members) {
  JSONRPCNotification n;
  for (const json::RawMember& m : members) {
    if (m.name == "jsonrpc") {
      KES_TRY(decodeString("jsonrpc", m.raw, n.JSONRPC));
    } else if (m.name == "method") {
      KES_TRY(decodeString("method", m.raw, n.Method));
    } else if (m.name == "params") {
      n.Params = std::string(m.raw);
    }
  }
  return n;
}

Result<JSONRPCResponse> decodeResponse(const Members& members) {
  JSONRPCResponse r;
  for (const json::RawMember& m : members) {
    if (m.name == "jsonrpc") {
      KES_TRY(decodeString("jsonrpc", m.raw, r.JSONRPC));
    } else if (m.name == "result") {
      r.Result = std::string(m.raw);
    } else if (m.name == "error") {
      KES_TRY(decodeError(m.raw, r.Error));
    } else if (m.name == "id") {
      KES_TRY(decodeID(m.raw, r.ID));
    }
  }
  return r;
}

// The last member of that name, as a map decode would keep it.
const json::RawMember* findLast(const Members& members, std::string_view name) {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->name == name) return &*it;
  }
  return nullptr;
}

Result<JSONRPCMessage> classify(const Members& members) {
  bool hasMethod = findLast(members, "method") != nullptr;
  bool hasId = findLast(members, "id") != nullptr;
  bool hasResult = findLast(members, "result") != nullptr;
  bool hasError = findLast(members, "error") != nullptr;

  if (hasMethod && hasId) {
    JSONRPCRequest r = KES_TRY_WRAP(decodeRequest(members), "failed to unmarshal JSON-RPC request");
    if (r.Method.empty()) return Fail("JSON-RPC request missing 'method' field");
    return r;
  }
  if (hasMethod) {
    JSONRPCNotification n = KES_TRY_WRAP(decodeNotification(members), "failed to unmarshal JSON-RPC notification");
    if (n.Method.empty()) return Fail("JSON-RPC notification missing 'method' field");
    return n;
  }
  if (!hasResult && !hasError) return Fail("invalid JSON-RPC message: neither a request, notification, nor a response");
  JSONRPCResponse r = KES_TRY_WRAP(decodeResponse(members), "failed to unmarshal JSON-RPC response");
  if (r.Result.has_value() == r.Error.has_value()) {
    return Fail("JSON-RPC response must have either 'result' or 'error' but not both, and at least one");
  }
  return r;
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Four hex digits at s[i..i+4), or -1.
int hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Resolves the escapes of a string literal's contents (without the quotes).
// Lone surrogates become U+FFFD; broken escapes are dropped.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      out += s[i++];
      continue;
    }
    if (i + 1 >= s.size()) break;
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'u': break;
      default: out += e; continue;
    }
    int hi = hex4(s, i);
    if (hi < 0) continue;
    i += 4;
    std::uint32_t cp = static_cast<std::uint32_t>(hi);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
      int lo = hex4(s, i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(lo) - 0xDC00);
        i += 6;
      }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    AppendUtf8(out, cp);
  }
  return out;
}

// A literal that our writer would copy unchanged needs no decoding.
bool writtenVerbatim(std::string_view contents) {
  for (char ch : contents) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80 || c == '\\' || c == '"' || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}

// Index just past the string literal that opens at t[i] (or the end).
size_t stringEnd(std::string_view t, size_t i) {
  for (size_t k = i + 1; k < t.size(); ++k) {
    if (t[k] == '\\') {
      ++k;
    } else if (t[k] == '"') {
      return k + 1;
    }
  }
  return t.size();
}

void appendRawMember(std::string& out, std::string_view name, const std::optional<std::string>& raw) {
  // An empty raw text is no JSON value; leave the member out rather than
  // write a broken message.
  if (!raw || raw->empty()) return;
  out += ",\"";
  out += name;
  out += "\":";
  AppendCompactJSON(out, *raw);
}

// The message an object's members make, as a check of the version and the
// classification give it.
Result<JSONRPCMessage> messageOfMembers(const Members& members) {
  const json::RawMember* version = findLast(members, "jsonrpc");
  if (version == nullptr) return Fail("missing 'jsonrpc' field");
  std::string_view kind = kindOf(version->raw);
  if (kind != "string" && kind != "null") return Fail("invalid 'jsonrpc' field type");
  std::string text;
  if (!decodeString("jsonrpc", version->raw, text)) return Fail("invalid 'jsonrpc' field type");
  if (text != kJSONRPCVersion) return Fail(fmt::format("unsupported JSON-RPC version: {}", text));
  return classify(members);
}

}  // namespace

JSONRPCID::JSONRPCID(std::int64_t number) : text_(std::to_string(number)), key_(numberKey(text_)) {}

Result<JSONRPCID> JSONRPCID::FromJSON(std::string_view raw) {
  raw = TrimSpace(raw);
  if (raw.size() > kMaxJSONRPCIDLength) return Fail(fmt::format("id is longer than {} bytes", kMaxJSONRPCIDLength));
  JSONRPCID id;
  if (isJSONNumber(raw)) {
    id.key_ = numberKey(raw);
  } else if (raw.starts_with('"')) {
    auto value = json::Parse(raw);
    if (!value || !value->isString()) return Fail("id is not a valid JSON string");
    id.key_ = "s" + value->asString();
  } else {
    return Fail(fmt::format("id is neither a string nor a number: {}", excerpt(raw)));
  }
  id.text_ = std::string(raw);
  return id;
}

void AppendCompactJSON(std::string& out, std::string_view raw) {
  for (size_t i = 0; i < raw.size();) {
    char c = raw[i];
    if (isJsonSpace(c)) {
      ++i;
      continue;
    }
    if (c != '"') {
      out += c;
      ++i;
      continue;
    }
    size_t end = stringEnd(raw, i);
    bool closed = end - i >= 2 && raw[end - 1] == '"';
    std::string_view contents = raw.substr(i + 1, end - i - 1 - (closed ? 1 : 0));
    if (closed && writtenVerbatim(contents)) {
      out.append(raw.substr(i, end - i));
    } else {
      json::AppendString(out, unescape(contents));
    }
    i = end;
  }
}

std::optional<JSONRPCID> CancelledRequestId(std::string_view rawParams) {
  auto members = json::ParseRawObject(rawParams);
  if (!members) return std::nullopt;
  for (const json::RawMember& m : *members) {
    if (m.name != "requestId") continue;
    auto id = JSONRPCID::FromJSON(m.raw);
    if (!id) return std::nullopt;
    return *id;
  }
  return std::nullopt;
}

Result<JSONRPCMessage> ParseJSONRPCMessage(std::string_view data) {
  Members members = KES_TRY_WRAP(json::ParseRawObject(data), "failed to unmarshal JSON");
  return messageOfMembers(members);
}

Result<CanonicalMessage> ParseMessageAsSent(std::string_view raw) {
  CanonicalMessage out;
  if (json::FirstNonSpace(raw) != '{') {
    // An array (a batch, read element by element by whoever decides it) or
    // a scalar: JSON, but no message.
    out.repeatedNames = KES_TRY(json::HasRepeatedNames(raw));
    out.message = ParseJSONRPCMessage(raw);
    out.text = std::string(raw);
    return out;
  }
  std::shared_ptr<const json::Value> params;
  Members members = KES_TRY(json::ParseRawObject(raw, "params", params, out.repeatedNames));
  out.message = messageOfMembers(members);
  if (out.message) {
    if (auto* request = std::get_if<JSONRPCRequest>(&*out.message)) request->DecodedParams = std::move(params);
  }
  out.text = std::string(raw);
  return out;
}

Result<json::Value> UnmarshalRequestParams(const JSONRPCRequest& request) {
  if (!request.Params) return Fail("request has no parameters");
  json::Value v = request.DecodedParams ? *request.DecodedParams : KES_TRY(json::Parse(*request.Params));
  if (v.isNull()) return json::Value(json::Object{});
  if (!v.isObject()) {
    return Fail(fmt::format("cannot unmarshal {} into object", json::KindName(v.kind())));
  }
  return v;
}

std::string EncodeJSONRPC(const JSONRPCRequest& request) {
  std::string out = "{\"jsonrpc\":";
  json::AppendString(out, request.JSONRPC);
  out += ",\"method\":";
  json::AppendString(out, request.Method);
  appendRawMember(out, "params", request.Params);
  // The id goes back exactly as it came.
  out += ",\"id\":";
  out += request.ID.text();
  out += '}';
  return out;
}

std::string EncodeJSONRPC(const JSONRPCNotification& notification) {
  std::string out = "{\"jsonrpc\":";
  json::AppendString(out, notification.JSONRPC);
  out += ",\"method\":";
  json::AppendString(out, notification.Method);
  appendRawMember(out, "params", notification.Params);
  out += '}';
  return out;
}

std::string EncodeJSONRPC(const JSONRPCResponse& response) {
  std::string out = "{\"jsonrpc\":";
  json::AppendString(out, response.JSONRPC);
  appendRawMember(out, "result", response.Result);
  if (response.Error) {
    out += ",\"error\":{\"code\":";
    out += std::to_string(response.Error->Code);
    out += ",\"message\":";
    json::AppendString(out, response.Error->Message);
    appendRawMember(out, "data", response.Error->Data);
    out += '}';
  }
  out += ",\"id\":";
  out += response.ID.text();
  out += '}';
  return out;
}

std::string EncodeJSONRPC(const JSONRPCMessage& message) {
  return std::visit([](const auto& m) { return EncodeJSONRPC(m); }, message);
}

}  // namespace kes
