// The two probe kinds on a dialled connection: a streamable-HTTP initialize
// POST (/mcp) and the HTTP-with-SSE handshake (/sse). Every read is bounded:
// header blocks by kMaxHeadBytes, bodies and chunks by kMaxBodyBytes, time by
// the read deadline grabBanner sets on the connection.
#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstdint>

#include "base/json.h"
#include "base/strings.h"
#include "protocol/http_reader.h"
#include "protocol/probes.h"
#include "protocol/sse_codec.h"

namespace kes {
namespace {

constexpr size_t kMaxHeadBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = size_t{64} << 20;

// Answers as an HTTP/1.1 client reads them: the status line checked as soon
// as it arrives, lengths that must be readable, a body until the end of
// the stream when nothing frames it.
http::DecoderOptions answerOptions() {
  http::DecoderOptions options;
  options.kind = http::MessageKind::kResponse;
  options.strict = true;
  options.strictStartLine = true;
  options.bodyUntilClose = true;
  options.maxHeadBytes = kMaxHeadBytes;
  options.maxBodyBytes = kMaxBodyBytes;
  options.maxChunkBytes = kMaxBodyBytes;
  options.maxChunkedBodyBytes = kMaxBodyBytes;
  options.maxChunkSizeLineBytes = kMaxHeadBytes;
  return options;
}

std::string causeOf(const Error& err) { return err.Cause().Message(); }

// The texts the streamable probe has always reported.
Error streamableError(const Error& err) {
  auto described = [&](std::string_view format) { return Error::New(fmt::format(fmt::runtime(format), causeOf(err))); };
  if (err.Is(http::ErrHeadTooLarge())) return Error::New("response head too large");
  if (err.Is(http::ErrMalformedStartLine())) return described("malformed HTTP response \"{}\"");
  if (err.Is(http::ErrMalformedStatus())) return described("malformed HTTP status code \"{}\"");
  if (err.Is(http::ErrMalformedHeaderLine())) return described("malformed MIME header line: {}");
  if (err.Is(http::ErrMalformedContentLength())) return described("bad Content-Length \"{}\"");
  if (err.Is(http::ErrBadChunkSize())) return err.Cause();
  if (err.Is(http::ErrBodyTooLarge())) return Error::New("response body too large");
  return err;
}

BannerAnswer answerOf(const http::Head& head) {
  BannerAnswer answer;
  answer.StatusCode = head.status;
  std::string_view line = TrimSpace(head.startLine);
  answer.Status = std::string(TrimSpace(line.substr(std::min(line.size(), head.version.size()))));
  for (const http::Header& h : head.headers) answer.Header[CanonicalHeaderKey(h.name)].push_back(h.value);
  return answer;
}

// ---- streamable HTTP ----

// The head of the final answer; interim (1xx) answers are passed over.
Result<BannerAnswer> readResponseHead(http::MessageReader& in) {
  for (;;) {
    auto head = in.ReadHead();
    if (!head) return Fail(streamableError(head.error()));
    if (head->status >= 200 || head->status == 101) return answerOf(*head);
    if (auto rest = in.ReadBody(nullptr); !rest) return Fail(streamableError(rest.error()));
  }
}

Result<std::string> readResponseBody(http::MessageReader& in) {
  std::string body;
  auto read = in.ReadBody(&body);
  if (!read && read.error().Is(io::ErrEndOfStream())) return FailWrap("unexpected end of body", read.error());
  if (!read) return Fail(streamableError(read.error()));
  return body;
}

// The data of the last message event of an event-stream body. A body that
// ends without closing its last event still counts it.
std::optional<std::string> lastMessageData(std::string_view body) {
  std::string text = std::string(body) + "\n\n";
  std::optional<std::string> data;
  for (const sse::Event& event : sse::ParseEvents(text, /*atEnd=*/true).events) {
    if (event.hasData && event.type == "message") data = std::string(TrimSpace(event.data));
  }
  return data;
}

// ---- SSE ----

// The texts the SSE probe has always reported. `line` is the status line
// as read, once it has arrived.
Error sseHeadError(const Error& err, std::string_view line) {
  if (err.Is(http::ErrMalformedStartLine())) return Error::New(fmt::format("invalid status line: {}", line));
  if (err.Is(http::ErrMalformedStatus())) {
    return Error::New(fmt::format("invalid status code: parsing \"{}\": invalid syntax", causeOf(err)));
  }
  if (err.Is(http::ErrMalformedHeaderLine())) return Error::New(fmt::format("invalid header line: {}", causeOf(err)));
  if (err.Is(http::ErrMalformedContentLength())) {
    return Error::New(fmt::format("invalid content length: parsing \"{}\": invalid syntax", causeOf(err)));
  }
  if (err.Is(http::ErrBodyTooLarge())) return Error::New("error reading body: response body too large");
  Error cause = err.Is(http::ErrHeadTooLarge()) ? Error::New("response head too large") : err;
  return Error::Wrap(line.ends_with('\n') ? "error reading header line" : "error reading status line", cause);
}

Result<BannerAnswer> readSSEHead(http::MessageReader& in) {
  auto head = in.ReadHead();
  std::string_view raw = in.head().raw;
  std::string_view line = raw.substr(0, raw.find('\n') == std::string_view::npos ? raw.size() : raw.find('\n') + 1);
  if (!head) return Fail(sseHeadError(head.error(), line));
  // At most three parts: the reason phrase keeps its spaces.
  if (Split(TrimSpace(head->startLine), " ").size() < 3) return Fail(fmt::format("invalid status line: {}", line));
  if (head->version != "HTTP/1.1") return Fail(fmt::format("unsupported HTTP version: {}", line));
  return answerOf(*head);
}

// Checks the endpoint's text the way a URL parser would and reports whether
// it names a scheme of its own.
Result<bool> endpointHasScheme(std::string_view ref) {
  for (size_t i = 0; i < ref.size(); ++i) {
    auto c = static_cast<unsigned char>(ref[i]);
    if (c < 0x20 || c == 0x7f) return Fail("invalid control character in URL");
    if (c == '%' && (i + 2 >= ref.size() || !std::isxdigit(static_cast<unsigned char>(ref[i + 1])) ||
                     !std::isxdigit(static_cast<unsigned char>(ref[i + 2])))) {
      return Fail(fmt::format("invalid URL escape \"{}\"", ref.substr(i, 3)));
    }
  }
  size_t colon = ref.find(':');
  if (colon == std::string_view::npos || ref.substr(0, colon).find_first_of("/?#") != std::string_view::npos) {
    return false;
  }
  if (colon == 0) return Fail("missing protocol scheme");
  if (!std::isalpha(static_cast<unsigned char>(ref[0]))) return Fail("first path segment in URL cannot contain colon");
  for (char ch : ref.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.') {
      return Fail("first path segment in URL cannot contain colon");
    }
  }
  return true;
}

// Follows the chunked event stream until the initialize answer arrives,
// answering the endpoint event with the initialize POST.
Result<BannerAnswer> readSSEEvents(http::MessageReader& in, const EXURL& url) {
  // The extra connection the handshake opens; only the latest one is kept
  // so a server repeating endpoint events cannot pile them up.
  std::shared_ptr<io::Conn> extra;
  struct CloseExtra {
    std::shared_ptr<io::Conn>& conn;
    ~CloseExtra() {
      if (conn) (void)conn->Close();
    }
  } closeExtra{extra};

  sse::EventBuffer events;
  bool posted = false;
  for (;;) {
    std::string piece;
    auto next = in.Next(&piece);
    if (!next) return Fail(streamableError(next.error()));
    if (*next == http::Event::kComplete) return Fail("didn't get SSE banner, unexpected ending chunk.");
    std::string complete = KES_TRY(events.Feed(piece));
    for (const sse::Event& event : sse::ParseEvents(complete, /*atEnd=*/false).events) {
      std::string data(TrimSpace(event.data));
      if (event.type != "endpoint") {
        // The answer comes only once the endpoint has been told the request.
        if (!posted || !event.hasData || event.type != "message") {
          return Fail(fmt::format("expected endpoint chunk, got: {}", event.raw));
        }
        BannerAnswer answer;
        answer.StatusCode = 200;
        answer.Status = "200 OK";
        answer.Body = std::move(data);
        return answer;
      }
      if (data.empty()) return Fail("no endpoint found in chunk");
      if (KES_TRY(endpointHasScheme(data))) return Fail(fmt::format("endpoint is not a relative URL, got: {}", data));
      if (extra) (void)extra->Close();
      extra = KES_TRY(ConnectToServer(url));
      std::string endpoint = fmt::format("{}://{}{}{}", url.Scheme, url.Host, data.starts_with('/') ? "" : "/", data);
      HTTPResponse answered = KES_TRY(PostJSON(endpoint, kInitializeProbeBody));
      if (answered.status != 200 && answered.status != 202) {
        return Fail(fmt::format("endpoint returned status code {}", answered.status));
      }
      posted = true;
    }
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string BannerAnswer::Get(std::string_view name) const {
  auto it = Header.find(CanonicalHeaderKey(name));
  if (it == Header.end() || it->second.empty()) return "";
  return it->second.front();
}

namespace {

// `plainJSON`: an answer whose body is the JSON message itself (a server
// of the stateless revision answers so) counts as well as an event stream.
Result<BannerAnswer> postProbe(std::string_view request, const HeaderMap& headers,
                               const std::shared_ptr<io::Conn>& conn, const EXURL& url, bool plainJSON) {
  io::BufferedWriter writer(conn);
  KES_TRY(io::SafeWrite(writer, CreateJsonHttpMessage(request, "", headers, url)));

  io::BufferedReader reader(conn);
  http::MessageReader in(reader, answerOptions());
  BannerAnswer answer = KES_TRY(readResponseHead(in));
  if (answer.StatusCode != 200) return answer;

  std::string body = KES_TRY(readResponseBody(in));
  std::optional<std::string> data = lastMessageData(body);
  if (!data && plainJSON && json::FirstNonSpace(body) == '{') data = std::string(TrimSpace(body));
  if (!data) return Fail(fmt::format("expected MCP data message, got: {}", body));
  BannerAnswer out;
  out.StatusCode = 200;
  out.Status = "200 OK";
  out.Body = std::move(*data);
  return out;
}

}  // namespace

Result<BannerAnswer> grabMCPBanner(const HeaderMap& headers, const std::shared_ptr<io::Conn>& conn, const EXURL& url) {
  return postProbe(kInitializeProbeBody, headers, conn, url, /*plainJSON=*/false);
}

Result<BannerAnswer> grabMCPDiscoverBanner(const HeaderMap& headers, const std::shared_ptr<io::Conn>& conn,
                                           const EXURL& url) {
  HeaderMap sent = headers;
  sent["MCP-Protocol-Version"] = "2026-07-28";
  sent["Mcp-Method"] = "server/discover";
  return postProbe(kDiscoverProbeBody, sent, conn, url, /*plainJSON=*/true);
}

Result<BannerAnswer> grabSSEBanner(const HeaderMap& headers, const std::shared_ptr<io::Conn>& conn, const EXURL& url) {
  // A configured header whose name or value holds a line break is left out.
  std::vector<http::Header> lines = {{"host", url.Host}, {"Accept", "text/event-stream"}};
  for (const auto& [name, value] : headers) lines.push_back({name, value});
  io::BufferedWriter writer(conn);
  KES_TRY(io::SafeWrite(writer, http::EncodeHead(fmt::format("GET {} HTTP/1.1", url.PathFull), lines)));

  io::BufferedReader reader(conn);
  http::MessageReader in(reader, answerOptions());
  BannerAnswer answer = KES_TRY(readSSEHead(in));
  if (in.head().framing == http::Framing::kChunked) return readSSEEvents(in, url);

  auto read = in.ReadBody(&answer.Body);
  // A body that runs until the end of the stream ends at the deadline too.
  if (!read && in.head().framing == http::Framing::kLength) {
    Error cause = read.error().Is(io::ErrEndOfStream()) ? Error::Wrap("unexpected end of body", read.error())
                                                        : streamableError(read.error());
    return FailWrap("error reading body", cause);
  }
  return answer;
}

}  // namespace kes
