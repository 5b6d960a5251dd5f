#include "devhost/http_server.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <chrono>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "platform/files.h"
#include "protocol/http_reader.h"
#include "protocol/sse_codec.h"

namespace kes::devhost {
namespace {

using namespace std::chrono_literals;

constexpr auto kRequestTimeout = 30s;
// An idle event stream writes a comment now and then, so a closed page is
// noticed and its stream ends.
constexpr auto kKeepAliveEvery = 15s;

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 500: return "Internal Server Error";
    default: return "Unknown";
  }
}

void respond(const std::shared_ptr<io::Conn>& conn, int status, std::string_view contentType, std::string_view body,
             std::vector<http::Header> extraHeaders = {}) {
  std::vector<http::Header> headers = {{"Content-Type", std::string(contentType)},
                                       {"Content-Length", std::to_string(body.size())},
                                       {"Cache-Control", "no-store"},
                                       {"X-Content-Type-Options", "nosniff"},
                                       {"Connection", "close"}};
  for (http::Header& h : extraHeaders) headers.push_back(std::move(h));
  std::string out = http::EncodeHead(fmt::format("HTTP/1.1 {} {}", status, reasonPhrase(status)), headers);
  out += body;
  (void)conn->Write(out.data(), out.size());
}

void respondError(const std::shared_ptr<io::Conn>& conn, int status, std::string_view text) {
  std::string body = "{\"error\":";
  json::AppendString(body, text);
  body += '}';
  respond(conn, status, "application/json", body);
}

std::string_view contentTypeOf(std::string_view path) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".json", "application/json"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
  };
  for (const Type& t : kTypes) {
    if (path.ends_with(t.ext)) return t.type;
  }
  return "application/octet-stream";
}

// The value of one "name=value" pair of a query or cookie string.
std::string pairValue(std::string_view pairs, std::string_view name, std::string_view sep) {
  for (std::string_view piece : Split(pairs, sep)) {
    piece = TrimSpace(piece);
    if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=') {
      return std::string(piece.substr(name.size() + 1));
    }
  }
  return "";
}

}  // namespace

std::string Request::header(std::string_view name) const {
  auto it = headers.find(ToLower(name));
  return it == headers.end() ? std::string() : it->second;
}

namespace {

// The texts this server has always answered malformed requests with.
Error requestError(const Error& err) {
  if (err.Is(http::ErrMalformedStartLine())) return Error::New("malformed request line");
  if (err.Is(http::ErrHeadTooLarge())) return Error::New("request header too large");
  if (err.Is(http::ErrMalformedHeaderLine())) return Error::New("malformed header line");
  if (err.Is(http::ErrMalformedContentLength()) || err.Is(http::ErrConflictingLengths())) {
    return Error::New("malformed content length");
  }
  if (err.Is(http::ErrBodyTooLarge())) return Error::New("request body too large");
  if (err.Is(http::ErrUnsupportedCoding()) || err.Is(http::ErrLengthAndChunked())) {
    return Error::New("chunked request bodies are not supported");
  }
  return err;
}

}  // namespace

Result<Request> ReadRequest(io::BufferedReader& reader) {
  http::DecoderOptions options;
  options.kind = http::MessageKind::kRequest;
  options.strict = true;
  options.strictStartLine = true;
  options.maxHeadBytes = kMaxHeaderBytes;
  options.maxBodyBytes = kMaxBodyBytes;
  http::MessageReader in(reader, options);
  auto head = in.ReadHead();
  if (!head) return Fail(requestError(head.error()));
  Request request;
  request.method = head->method;
  std::string_view target = head->target;
  if (!target.starts_with('/')) return Fail("malformed request target");
  const auto q = target.find('?');
  request.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) request.query = std::string(target.substr(q + 1));
  for (const http::Header& h : head->headers) request.headers[ToLower(h.name)] = h.value;
  if (head->framing == http::Framing::kChunked) return Fail("chunked request bodies are not supported");
  if (auto body = in.ReadBody(&request.body); !body) return Fail(requestError(body.error()));
  return request;
}

void EventHub::Emit(std::string_view name, const json::Value& data) { queue_.Emit(name, data); }

void EventHub::fanOut(const std::string& encoded) {
  MutexLock lock(mu_);
  for (const auto& subscriber : subscribers_) {
    MutexLock inner(subscriber->mu);
    // A stream that does not keep up loses its oldest events, never blocks
    // the sender.
    if (subscriber->queue.size() >= kMaxQueuedEvents) subscriber->queue.pop_front();
    subscriber->queue.push_back(encoded);
    subscriber->cv.notify_one();
  }
}

Result<std::string> EventHub::OpenFileDialog(const shell::OpenDialogOptions&) {
  return Fail("file dialog not available");
}

std::shared_ptr<EventHub::Subscriber> EventHub::Subscribe() {
  auto subscriber = std::make_shared<Subscriber>();
  MutexLock ready(readyMu_);
  bool first = false;
  {
    MutexLock lock(mu_);
    subscribers_.insert(subscriber);
    first = subscribers_.size() == 1;
  }
  // The first reader is the page becoming ready: what was held reaches it.
  if (first) queue_.PageReady([this](const std::string& encoded) { fanOut(encoded); });
  return subscriber;
}

bool EventHub::CanAnswer() const {
  MutexLock lock(mu_);
  return !subscribers_.empty();
}

void EventHub::Unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
  MutexLock ready(readyMu_);
  bool last = false;
  {
    MutexLock lock(mu_);
    last = subscribers_.erase(subscriber) > 0 && subscribers_.empty();
  }
  if (last) queue_.PageGone();
}

void EventHub::CloseAll() {
  MutexLock lock(mu_);
  for (const auto& subscriber : subscribers_) {
    MutexLock inner(subscriber->mu);
    subscriber->closed = true;
    subscriber->cv.notify_one();
  }
}

void HttpServer::Serve(net::Listener& listener) {
  for (;;) {
    auto conn = listener.Accept();
    if (!conn) {
      if (conn.error().Is(io::ErrClosed())) return;
      log::Error("[devhost] Accept failed", {{"error", conn.error()}});
      continue;
    }
    std::shared_ptr<io::Conn> accepted = std::move(*conn);
    {
      MutexLock lock(connsMu_);
      if (stopping_) {
        (void)accepted->Close();
        return;
      }
      conns_.insert(accepted);
    }
    std::thread([this, accepted] {
      handleConnection(accepted);
      MutexLock lock(connsMu_);
      conns_.erase(accepted);
      connsDone_.notify_all();
    }).detach();
  }
}

void HttpServer::Shutdown(net::Listener& listener) {
  std::vector<std::shared_ptr<io::Conn>> open;
  {
    MutexLock lock(connsMu_);
    stopping_ = true;
    open.assign(conns_.begin(), conns_.end());
  }
  listener.Close();
  for (const auto& conn : open) (void)conn->Close();
  events_.CloseAll();
  MutexLock lock(connsMu_);
  connsDone_.wait(lock.native(), [this]() KES_REQUIRES(connsMu_) { return conns_.empty(); });
}

bool HttpServer::tokenMatches(std::string_view given) const {
  const std::string& token = options_.token;
  if (token.empty() || given.size() != token.size()) return false;
  return CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

bool HttpServer::authorized(const Request& request) const {
  const std::string auth = request.header("authorization");
  if (StartsWithIgnoreCase(auth, "Bearer ") && tokenMatches(TrimSpace(std::string_view(auth).substr(7)))) return true;
  if (tokenMatches(pairValue(request.query, "token", "&"))) return true;
  return tokenMatches(pairValue(request.header("cookie"), kTokenCookie, ";"));
}

void HttpServer::handleConnection(const std::shared_ptr<io::Conn>& conn) {
  conn->SetReadDeadline(std::chrono::steady_clock::now() + kRequestTimeout);
  io::BufferedReader reader(conn);
  auto request = ReadRequest(reader);
  if (!request) {
    respondError(conn, 400, request.error().Message());
    (void)conn->Close();
    return;
  }
  conn->SetReadDeadline(std::nullopt);
  if (!authorized(*request)) {
    respondError(conn, 401, "unauthorized");
    (void)conn->Close();
    return;
  }

  constexpr std::string_view kCallPrefix = "/call/";
  if (request->path.starts_with(kCallPrefix)) {
    if (request->method != "POST") {
      respondError(conn, 405, "use POST");
    } else {
      const std::string op = request->path.substr(kCallPrefix.size());
      auto result = router_.Call(op, request->body);
      if (result) {
        respond(conn, 200, "application/json", *result);
      } else {
        respondError(conn, 500, result.error().Message());
      }
    }
  } else if (request->path == "/url" && request->method == "POST" && options_.openUrl) {
    if (!request->body.starts_with("kestrune://")) {
      respondError(conn, 400, "not a kestrune address");
    } else {
      respond(conn, 200, "application/json", options_.openUrl(request->body) ? "true" : "false");
    }
  } else if (request->path == "/events" && request->method == "GET") {
    serveEvents(conn);
  } else if (request->method == "GET") {
    // A page opened with ?token= gets a cookie, so its own asset requests
    // pass without carrying the token in every address.
    std::vector<http::Header> cookie;
    if (tokenMatches(pairValue(request->query, "token", "&"))) {
      cookie.push_back(
          {"Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kTokenCookie, options_.token)});
    }
    serveFile(conn, *request, cookie);
  } else {
    respondError(conn, 404, "not found");
  }
  (void)conn->Close();
}

void HttpServer::serveEvents(const std::shared_ptr<io::Conn>& conn) {
  auto subscriber = events_.Subscribe();
  const std::string_view head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  bool open = conn->Write(head.data(), head.size()).has_value();
  while (open) {
    std::deque<std::string> batch;
    {
      MutexLock lock(subscriber->mu);
      subscriber->cv.wait_for(lock.native(), kKeepAliveEvery, [&]() KES_REQUIRES(subscriber->mu) {
        return !subscriber->queue.empty() || subscriber->closed;
      });
      if (subscriber->closed) break;
      batch.swap(subscriber->queue);
    }
    std::string out;
    for (const std::string& event : batch) out += sse::EncodeEvent(event);
    if (out.empty()) out = sse::EncodeComment("keep-alive") + "\n";
    open = conn->Write(out.data(), out.size()).has_value();
  }
  events_.Unsubscribe(subscriber);
}

void HttpServer::serveFile(const std::shared_ptr<io::Conn>& conn, const Request& request,
                           const std::vector<http::Header>& cookie) {
  if (options_.webRoot.empty()) {
    respondError(conn, 404, "no built page");
    return;
  }
  std::string rel = request.path == "/" ? "/index.html" : request.path;
  for (std::string_view piece : Split(rel, "/")) {
    if (piece == ".." || piece.find('\0') != std::string_view::npos || piece.find('\\') != std::string_view::npos) {
      respondError(conn, 404, "not found");
      return;
    }
  }
  auto bytes = ReadFile(options_.webRoot + rel);
  if (!bytes) {
    respondError(conn, 404, "not found");
    return;
  }
  respond(conn, 200, contentTypeOf(rel), *bytes, cookie);
}

Result<std::string> NewToken() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Fail("no secure random bytes");
  std::string token;
  for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
  return token;
}

}  // namespace kes::devhost
