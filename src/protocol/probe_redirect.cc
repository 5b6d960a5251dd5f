// The gateway's redirect check. It only has to learn whether a URL sends
// the client elsewhere, so it asks with HEAD: an answer to HEAD has no
// body, so no server can take the check for the client's event stream and
// hand it a message meant for the client (a GET asking for
// text/event-stream opens a streamable-HTTP server's standalone stream),
// and no initialize request leaves a session behind on the server. The
// connection is closed as soon as the status (and, for a redirect, its
// Location) has been read. The one exception is an SSE stream's path (see
// isSSEStreamPath).
#include <fmt/format.h>

#include <limits>

#include "base/strings.h"
#include "platform/io.h"
#include "protocol/http_codec.h"
#include "protocol/probes.h"

namespace kes {
namespace {

constexpr size_t kMaxHeadBytes = 64 * 1024;
constexpr int kMaxRedirects = 10;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool sameOrigin(const EXURL& a, const EXURL& b) { return a.Scheme == b.Scheme && EqualsIgnoreCase(a.Host, b.Host); }

// A server of the SSE transport may never answer HEAD on its stream's path
// (the official SDK's servers hold the head of a body-less answer until the
// stream ends, so the check would wait out its whole limit): that path is
// asked with GET. Its stream is a session of its own, which nobody else
// was given and which ends when the check closes the connection after the
// status line.
bool isSSEStreamPath(const EXURL& url) {
  std::string_view path = url.Path;
  while (path.ends_with('/')) path.remove_suffix(1);
  return path.ends_with("/sse");
}

std::string headRequest(const EXURL& url, const HeaderMap& headers) {
  // A configured header whose name or value holds a line break is left out.
  std::vector<http::Header> lines = {{"Host", url.Host}, {"Connection", "close"}};
  const bool sse = isSSEStreamPath(url);
  if (sse) lines.push_back({"Accept", "text/event-stream"});
  for (const auto& [name, value] : headers) lines.push_back({name, value});
  return http::EncodeHead(fmt::format("{} {} HTTP/1.1", sse ? "GET" : "HEAD", url.PathFull), lines);
}

// Only the head matters, and an answer to HEAD has no body: its length is
// not checked against any bound.
http::DecoderOptions headOptions() {
  http::DecoderOptions options;
  options.kind = http::MessageKind::kResponse;
  options.strictStartLine = true;
  options.maxHeadBytes = kMaxHeadBytes;
  options.maxBodyBytes = std::numeric_limits<size_t>::max();
  return options;
}

struct Hop {
  int status = 0;
  std::string location;
};

Error headError(const Error& err, const http::Head& head) {
  if (err.Is(http::ErrHeadTooLarge())) return Error::New("response head too large");
  if (err.Is(http::ErrMalformedStartLine()) || err.Is(http::ErrMalformedStatus())) {
    return Error::New(fmt::format("malformed HTTP response \"{}\"", TrimSpace(head.startLine)));
  }
  return err;
}

// The status of the next final answer, and for a redirect its Location.
// Interim (1xx) answers are passed over. Any other answer is known by its
// status line: the rest of its head may never come (an event stream).
Result<Hop> readHop(io::BufferedReader& reader) {
  http::Decoder decoder(headOptions());
  for (;;) {
    auto pending = decoder.Feed({});
    if (!pending) return Fail(headError(pending.error(), decoder.head()));
    std::string_view avail = KES_TRY(reader.Peek());
    if (avail.empty()) return Fail(io::ErrEndOfStream());
    auto step = decoder.Feed(avail);
    if (!step) return Fail(headError(step.error(), decoder.head()));
    reader.Consume(step->consumed);
    const http::Head& head = decoder.head();
    if (head.status < 200) continue;
    if (decoder.readingHeaders() && !isRedirect(head.status)) return Hop{head.status, ""};
    if (step->event == http::Event::kHead) return Hop{head.status, std::string(head.find("location").value_or(""))};
  }
}

Result<Hop> headProbe(const EXURL& url, const HeaderMap& headers, std::chrono::milliseconds limit) {
  std::shared_ptr<io::Conn> conn = KES_TRY(ConnectToServer(url));
  struct Closer {
    std::shared_ptr<io::Conn>& conn;
    ~Closer() { (void)conn->Close(); }
  } closer{conn};
  conn->SetReadDeadline(std::chrono::steady_clock::now() + limit);
  io::BufferedWriter writer(conn);
  KES_TRY(io::SafeWrite(writer, headRequest(url, headers)));
  io::BufferedReader reader(conn);
  return readHop(reader);
}

}  // namespace

Result<std::string> findRedirectedURL(std::string_view url, const HeaderMap& headers, std::chrono::milliseconds limit) {
  const std::string given(url);
  const EXURL givenParsed = KES_TRY(URLParse(given));
  std::string current = given;
  for (int redirects = 0; redirects < kMaxRedirects; ++redirects) {
    EXURL currentParsed = givenParsed;
    if (current != given) currentParsed = KES_TRY(URLParse(current));
    // Configured headers often carry credentials: they go only to the
    // scheme and host the user configured, never to a host a redirect names.
    const HeaderMap noHeaders;
    const HeaderMap& sent = sameOrigin(givenParsed, currentParsed) ? headers : noHeaders;
    Hop hop = KES_TRY(headProbe(currentParsed, sent, limit));
    // A server that is failing says nothing about where it lives; a short
    // memory of the failure lets it be asked again soon.
    if (hop.status >= 500) return Fail(fmt::format("server returned HTTP status code {}", hop.status));
    // Anything else that is not a redirect (405 for HEAD among them) means
    // the server is where the URL says.
    if (!isRedirect(hop.status)) return current == given ? std::string() : current;
    if (hop.location.empty())
      return Fail(fmt::format("server returned HTTP status code {} without a location", hop.status));
    if (hop.location.starts_with('/')) {
      current = fmt::format("{}://{}{}", givenParsed.Scheme, givenParsed.Host, hop.location);
    } else {
      current = std::move(hop.location);
    }
  }
  return Fail("too many redirects");
}

}  // namespace kes
