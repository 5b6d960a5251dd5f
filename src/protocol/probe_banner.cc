// The two probe kinds on a dialled connection: a streamable-HTTP initialize
// POST (/mcp) and the HTTP-with-SSE handshake (/sse). Every read is bounded:
// header blocks by kMaxHeadBytes, bodies and chunks by kMaxBodyBytes, time by
// the read deadline grabBanner sets on the connection.
#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstdint>

#include "base/strings.h"
#include "protocol/probes.h"

namespace kes {
namespace {

constexpr size_t kMaxHeadBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = size_t{64} << 20;

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Reads one line of a header block, charging it to the block's budget.
Status readHeadLine(io::BufferedReader& in, std::string& line, size_t& budget) {
  auto st = in.ReadLineInto(line, budget);
  if (!st) {
    if (st.error().Is(io::ErrLineTooLong())) return Fail("response head too large");
    return st;
  }
  budget -= line.size();
  return Ok();
}

Result<std::string> readFull(io::Reader& in, size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    size_t got = KES_TRY(in.Read(out.data() + done, n - done));
    if (got == 0) return FailWrap("unexpected end of body", io::ErrEndOfStream());
    done += got;
  }
  return out;
}

// Reads until the stream ends; with stopOnError a failed read (the
// deadline, typically) ends the body instead of failing.
Result<std::string> readToEnd(io::Reader& in, bool stopOnError) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto got = in.Read(buf, sizeof buf);
    if (!got) {
      if (stopOnError) return out;
      return Fail(got.error());
    }
    if (*got == 0) return out;
    if (out.size() + *got > kMaxBodyBytes) return Fail("response body too large");
    out.append(buf, *got);
  }
}

Result<uint64_t> parseHex(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Fail(fmt::format("invalid chunk size \"{}\"", text));
  }
  return value;
}

Result<int64_t> parseDecimal(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Fail(fmt::format("parsing \"{}\": invalid syntax", text));
  }
  return value;
}

// Reads one chunk of a chunked body: its size line, its data and the line
// break after it. An empty result is the last chunk.
Result<std::string> readChunk(io::BufferedReader& in) {
  std::string line;
  size_t budget = kMaxHeadBytes;
  KES_TRY(readHeadLine(in, line, budget));
  std::string_view size = TrimSpace(line);
  size = size.substr(0, size.find(';'));  // chunk extensions are ignored
  uint64_t n = KES_TRY(parseHex(TrimSpace(size)));
  if (n > kMaxBodyBytes) return Fail("chunk too large");
  std::string data = KES_TRY(readFull(in, static_cast<size_t>(n)));
  if (n > 0) KES_TRY(readHeadLine(in, line, budget));
  return data;
}

bool isChunked(const BannerAnswer& answer) {
  auto it = answer.Header.find("Transfer-Encoding");
  if (it == answer.Header.end()) return false;
  return ToLower(Join(it->second, ",")).find("chunked") != std::string::npos;
}

Result<std::string> readChunkedBody(io::BufferedReader& in) {
  std::string body;
  for (;;) {
    std::string chunk = KES_TRY(readChunk(in));
    if (chunk.empty()) break;
    if (body.size() + chunk.size() > kMaxBodyBytes) return Fail("response body too large");
    body += chunk;
  }
  // Trailer fields, up to the empty line.
  std::string line;
  size_t budget = kMaxHeadBytes;
  do {
    KES_TRY(readHeadLine(in, line, budget));
  } while (!TrimSpace(line).empty());
  return body;
}

// ---- streamable HTTP ----

// A status line and header block as an HTTP/1.1 client reads them, skipping
// interim (1xx) answers.
Result<BannerAnswer> readResponseHead(io::BufferedReader& in) {
  size_t budget = kMaxHeadBytes;
  std::string line;
  for (;;) {
    KES_TRY(readHeadLine(in, line, budget));
    std::string_view status = TrimSpace(line);
    std::vector<std::string_view> parts = Split(status, " ");
    if (parts.size() < 2 || !parts[0].starts_with("HTTP/1.")) {
      return Fail(fmt::format("malformed HTTP response \"{}\"", status));
    }
    auto code = parseDecimal(parts[1]);
    if (!code || parts[1].size() != 3 || *code < 100) {
      return Fail(fmt::format("malformed HTTP status code \"{}\"", parts[1]));
    }
    BannerAnswer answer;
    answer.StatusCode = static_cast<int>(*code);
    answer.Status = std::string(status.substr(parts[0].size() + 1));
    for (;;) {
      KES_TRY(readHeadLine(in, line, budget));
      std::string_view header = TrimSpace(line);
      if (header.empty()) break;
      size_t colon = header.find(':');
      if (colon == std::string_view::npos) return Fail(fmt::format("malformed MIME header line: {}", header));
      answer.Header[CanonicalHeaderKey(TrimSpace(header.substr(0, colon)))].emplace_back(
          TrimSpace(header.substr(colon + 1)));
    }
    if (answer.StatusCode >= 200 || answer.StatusCode == 101) return answer;
  }
}

Result<std::string> readResponseBody(io::BufferedReader& in, const BannerAnswer& answer) {
  if (answer.StatusCode == 204 || answer.StatusCode == 304) return std::string();
  if (isChunked(answer)) return readChunkedBody(in);
  std::string length = answer.Get("Content-Length");
  if (!length.empty()) {
    auto n = parseDecimal(TrimSpace(length));
    if (!n || *n < 0) return Fail(fmt::format("bad Content-Length \"{}\"", length));
    if (static_cast<uint64_t>(*n) > kMaxBodyBytes) return Fail("response body too large");
    return readFull(in, static_cast<size_t>(*n));
  }
  return readToEnd(in, /*stopOnError=*/false);
}

// ---- SSE ----

Result<BannerAnswer> readSSEHead(io::BufferedReader& in, int64_t& contentLength) {
  size_t budget = kMaxHeadBytes;
  std::string line;
  KES_TRY_WRAP(readHeadLine(in, line, budget), "error reading status line");
  std::string_view trimmed = TrimSpace(line);
  std::vector<std::string_view> parts = Split(trimmed, " ");
  if (parts.size() > 3) {
    // At most three parts: the reason phrase keeps its spaces.
    parts[2] = trimmed.substr(parts[2].data() - trimmed.data());
    parts.resize(3);
  }
  if (parts.size() < 3) return Fail(fmt::format("invalid status line: {}", line));
  if (parts[0] != "HTTP/1.1") return Fail(fmt::format("unsupported HTTP version: {}", line));
  BannerAnswer answer;
  answer.Status = fmt::format("{} {}", parts[1], parts[2]);
  auto code = parseDecimal(parts[1]);
  if (!code || *code < INT32_MIN || *code > INT32_MAX) {
    return FailWrap("invalid status code", code ? Error::New("value out of range") : code.error());
  }
  answer.StatusCode = static_cast<int>(*code);

  for (;;) {
    KES_TRY_WRAP(readHeadLine(in, line, budget), "error reading header line");
    std::string_view header = TrimSpace(line);
    if (header.empty()) break;
    size_t colon = header.find(':');
    if (colon == std::string_view::npos) return Fail(fmt::format("invalid header line: {}", header));
    std::string_view name = TrimSpace(header.substr(0, colon));
    std::string_view value = TrimSpace(header.substr(colon + 1));
    answer.Header[CanonicalHeaderKey(name)].emplace_back(value);
    if (EqualsIgnoreCase(name, "content-length")) {
      contentLength = KES_TRY_WRAP(parseDecimal(value), "invalid content length");
    }
  }
  return answer;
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
// answering each endpoint event with the initialize POST.
Result<BannerAnswer> readSSEEvents(io::BufferedReader& in, const EXURL& url) {
  // The extra connection the handshake opens; only the latest one is kept
  // so a server repeating endpoint events cannot pile them up.
  std::shared_ptr<io::Conn> extra;
  struct CloseExtra {
    std::shared_ptr<io::Conn>& conn;
    ~CloseExtra() {
      if (conn) (void)conn->Close();
    }
  } closeExtra{extra};

  for (;;) {
    std::string chunk = KES_TRY(readChunk(in));
    if (chunk.empty()) return Fail("didn't get SSE banner, unexpected ending chunk.");
    SSEChunk event = parseChunk(chunk);
    if (!event.isEndpoint) {
      if (!event.isMessage) return Fail(fmt::format("expected endpoint chunk, got: {}", chunk));
      BannerAnswer answer;
      answer.StatusCode = 200;
      answer.Status = "200 OK";
      answer.Body = std::move(event.data);
      return answer;
    }
    if (event.data.empty()) return Fail("no endpoint found in chunk");
    if (KES_TRY(endpointHasScheme(event.data))) {
      return Fail(fmt::format("endpoint is not a relative URL, got: {}", event.data));
    }
    if (extra) (void)extra->Close();
    extra = KES_TRY(ConnectToServer(url));
    std::string endpoint =
        fmt::format("{}://{}{}{}", url.Scheme, url.Host, event.data.starts_with('/') ? "" : "/", event.data);
    HTTPResponse posted = KES_TRY(PostJSON(endpoint, kInitializeProbeBody));
    if (posted.status != 200 && posted.status != 202) {
      return Fail(fmt::format("endpoint returned status code {}", posted.status));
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

Result<BannerAnswer> grabMCPBanner(const HeaderMap& headers, const std::shared_ptr<io::Conn>& conn, const EXURL& url) {
  io::BufferedWriter writer(conn);
  KES_TRY(io::SafeWrite(writer, CreateJsonHttpMessage(kInitializeProbeBody, "", headers, url)));

  io::BufferedReader reader(conn);
  BannerAnswer answer = KES_TRY(readResponseHead(reader));
  if (answer.StatusCode != 200) return answer;

  std::string body = KES_TRY(readResponseBody(reader, answer));
  SSEChunk event = parseChunk(body);
  if (!event.isMessage) return Fail(fmt::format("expected MCP data message, got: {}", body));
  BannerAnswer out;
  out.StatusCode = 200;
  out.Status = "200 OK";
  out.Body = std::move(event.data);
  return out;
}

Result<BannerAnswer> grabSSEBanner(const HeaderMap& headers, const std::shared_ptr<io::Conn>& conn, const EXURL& url) {
  std::string request =
      fmt::format("GET {} HTTP/1.1\r\nhost: {}\r\nAccept: text/event-stream\r\n", url.PathFull, url.Host);
  for (const auto& [name, value] : headers) {
    // A line break would let a configured header add lines of its own.
    if (hasLineBreak(name) || hasLineBreak(value)) continue;
    request += fmt::format("{}: {}\r\n", name, value);
  }
  request += "\r\n";
  io::BufferedWriter writer(conn);
  KES_TRY(io::SafeWrite(writer, request));

  io::BufferedReader reader(conn);
  int64_t contentLength = 0;
  BannerAnswer answer = KES_TRY(readSSEHead(reader, contentLength));

  if (isChunked(answer)) return readSSEEvents(reader, url);

  if (contentLength > 0) {
    if (static_cast<uint64_t>(contentLength) > kMaxBodyBytes)
      return Fail("error reading body: response body too large");
    answer.Body = KES_TRY_WRAP(readFull(reader, static_cast<size_t>(contentLength)), "error reading body");
  } else {
    answer.Body = KES_TRY(readToEnd(reader, /*stopOnError=*/true));
  }
  return answer;
}

}  // namespace kes
