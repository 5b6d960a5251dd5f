#include "protocol/http_codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/strings.h"
#include "platform/io.h"

namespace kes::http {
namespace {

std::string_view withoutLineEnd(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::optional<uint64_t> parseNumber(std::string_view text, int base) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Error withCause(const Error& sentinel, std::string_view detail) {
  return Error::WrapAs(sentinel, Error::New(std::string(detail)));
}

// "HTTP/1.1 200 OK" or "POST /mcp HTTP/1.1", filled as far as it goes: the
// relay passes on even a start line it cannot read.
void parseStartLine(Head& head) {
  std::vector<std::string_view> fields = Fields(head.startLine);
  if (fields.empty()) return;
  if (fields[0].starts_with("HTTP/")) {
    head.version = std::string(fields[0]);
    if (fields.size() < 2) return;
    auto code = parseNumber(fields[1], 10);
    if (code && fields[1].size() == 3) head.status = static_cast<int>(*code);
    size_t at = static_cast<size_t>(fields[1].data() - head.startLine.data()) + fields[1].size();
    head.reason = std::string(TrimSpace(std::string_view(head.startLine).substr(at)));
    return;
  }
  head.method = std::string(fields[0]);
  if (fields.size() > 1) head.target = std::string(fields[1]);
  if (fields.size() > 2) head.version = std::string(fields[2]);
}

// Digits, maybe after a sign: a length, though not one we can read.
bool looksNumeric(std::string_view value) {
  if (value.starts_with('-') || value.starts_with('+')) value.remove_prefix(1);
  return !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos;
}

bool hasNoBody(const Head& head) { return head.status / 100 == 1 || head.status == 204 || head.status == 304; }

}  // namespace

const Error& ErrHeadTooLarge() {
  static const Error err = Error::Sentinel("header block too large");
  return err;
}
const Error& ErrBodyTooLarge() {
  static const Error err = Error::Sentinel("body too large");
  return err;
}
const Error& ErrChunkTooLarge() {
  static const Error err = Error::Sentinel("chunk too large");
  return err;
}
const Error& ErrBadChunkSize() {
  static const Error err = Error::Sentinel("malformed chunk size");
  return err;
}
const Error& ErrMalformedStartLine() {
  static const Error err = Error::Sentinel("malformed start line");
  return err;
}
const Error& ErrMalformedStatus() {
  static const Error err = Error::Sentinel("malformed status code");
  return err;
}
const Error& ErrMalformedHeaderLine() {
  static const Error err = Error::Sentinel("malformed header line");
  return err;
}
const Error& ErrMalformedContentLength() {
  static const Error err = Error::Sentinel("malformed content length");
  return err;
}
const Error& ErrConflictingLengths() {
  static const Error err = Error::Sentinel("conflicting content lengths");
  return err;
}
const Error& ErrUnsupportedCoding() {
  static const Error err = Error::Sentinel("unsupported transfer encoding");
  return err;
}
const Error& ErrLengthAndChunked() {
  static const Error err = Error::Sentinel("both content length and chunked");
  return err;
}

bool IsMessageError(const Error& err) {
  for (const Error* e :
       {&ErrHeadTooLarge(), &ErrBodyTooLarge(), &ErrChunkTooLarge(), &ErrBadChunkSize(), &ErrMalformedStartLine(),
        &ErrMalformedStatus(), &ErrMalformedHeaderLine(), &ErrMalformedContentLength(), &ErrConflictingLengths(),
        &ErrUnsupportedCoding(), &ErrLengthAndChunked(), &io::ErrLineTooLong()}) {
    if (err.Is(*e)) return true;
  }
  return false;
}

std::optional<std::string_view> Head::find(std::string_view name) const {
  for (const Header& h : headers) {
    if (EqualsIgnoreCase(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

bool Head::hasToken(std::string_view name, std::string_view token) const {
  for (const Header& h : headers) {
    if (!EqualsIgnoreCase(h.name, name)) continue;
    for (std::string_view piece : Split(h.value, ",")) {
      if (EqualsIgnoreCase(TrimSpace(piece), token)) return true;
    }
  }
  return false;
}

size_t Decoder::bodyRemaining() const {
  if (state_ == State::kLength || state_ == State::kChunkData) return static_cast<size_t>(remaining_);
  if (state_ == State::kUntilClose) return std::numeric_limits<size_t>::max();
  return 0;
}

Result<Step> Decoder::Feed(std::string_view in) {
  size_t taken = 0;
  for (;;) {
    Step step = KES_TRY(feedOnce(in.substr(taken)));
    step.consumed += taken;
    taken = step.consumed;
    if (step.event != Event::kNeedMore || taken == in.size() || step.consumed == 0) return step;
  }
}

Result<Step> Decoder::feedOnce(std::string_view in) {
  switch (state_) {
    case State::kNoBody: return Step{0, complete(), {}};
    case State::kLength:
      if (remaining_ == 0) return Step{0, complete(), {}};
      return bodyPiece(in);
    case State::kChunkData:
    case State::kUntilClose: return bodyPiece(in);
    case State::kChunkEnd: {
      // Each chunk's data ends with its own line end; anything else means
      // the size line lied about the data.
      size_t taken = 0;
      while (taken < in.size()) {
        char c = in[taken++];
        if (c == '\n' && (line_.empty() || line_ == "\r")) {
          line_.clear();
          state_ = State::kChunkSize;
          return Step{taken, Event::kChunkDone, {}};
        }
        if (c != '\r' || !line_.empty())
          return Fail(withCause(ErrBadChunkSize(), "chunk data not ended by a line end"));
        line_ = "\r";
      }
      return Step{taken, Event::kNeedMore, {}};
    }
    case State::kStartLine:
    case State::kHeaderLine:
      return feedLine(in, options_.maxHeadBytes - std::min(head_.raw.size(), options_.maxHeadBytes), ErrHeadTooLarge());
    case State::kChunkSize: return feedLine(in, options_.maxChunkSizeLineBytes, io::ErrLineTooLong());
    case State::kTrailer:
      return feedLine(in, options_.maxHeadBytes - std::min(trailerBytes_, options_.maxHeadBytes), ErrHeadTooLarge());
  }
  return Step{};
}

Result<Step> Decoder::Finish() {
  if (state_ == State::kUntilClose || state_ == State::kNoBody || (state_ == State::kLength && remaining_ == 0)) {
    return Step{0, complete(), {}};
  }
  return Fail(io::ErrEndOfStream());
}

Result<Step> Decoder::feedLine(std::string_view in, size_t max, const Error& tooLong) {
  size_t nl = in.find('\n');
  size_t take = nl == std::string_view::npos ? in.size() : nl + 1;
  if (line_.size() + take > max) return Fail(tooLong);
  line_.append(in.substr(0, take));
  if (nl == std::string_view::npos) return Step{take, Event::kNeedMore, {}};
  std::string line = std::move(line_);
  line_.clear();
  Event event = KES_TRY(onLine(line));
  return Step{take, event, {}};
}

Result<Event> Decoder::onLine(std::string_view line) {
  std::string_view bare = withoutLineEnd(line);
  switch (state_) {
    case State::kStartLine:
      if (bare.empty() && options_.skipLeadingBlankLines) return Event::kNeedMore;
      head_ = Head{};
      head_.raw = std::string(line);
      head_.startLine = std::string(bare);
      parseStartLine(head_);
      if (options_.strictStartLine) KES_TRY(checkStartLine());
      if (bare.empty()) {
        state_ = State::kNoBody;
        return Event::kHead;
      }
      state_ = State::kHeaderLine;
      return Event::kNeedMore;
    case State::kHeaderLine:
      head_.raw += line;
      if (!bare.empty()) {
        KES_TRY(onHeadLine(bare));
        return Event::kNeedMore;
      }
      KES_TRY(endHead());
      return Event::kHead;
    case State::kChunkSize:
      chunkLine_ = std::string(line);
      KES_TRY(onChunkSize(bare));
      if (remaining_ == 0) {
        state_ = State::kTrailer;
        trailerBytes_ = 0;
      } else {
        state_ = State::kChunkData;
      }
      return Event::kNeedMore;
    case State::kTrailer:
      chunkLine_ += line;
      trailerBytes_ += line.size();
      return bare.empty() ? complete() : Event::kNeedMore;
    default: return Event::kNeedMore;
  }
}

Status Decoder::checkStartLine() const {
  std::vector<std::string_view> fields = Fields(head_.startLine);
  if (options_.kind == MessageKind::kRequest) {
    if (fields.size() != 3 || !fields[2].starts_with("HTTP/1.")) {
      return Fail(withCause(ErrMalformedStartLine(), TrimSpace(head_.startLine)));
    }
    return Ok();
  }
  if (fields.size() < 2 || !fields[0].starts_with("HTTP/1.")) {
    return Fail(withCause(ErrMalformedStartLine(), TrimSpace(head_.startLine)));
  }
  if (head_.status < 100) return Fail(withCause(ErrMalformedStatus(), fields[1]));
  return Ok();
}

Result<Event> Decoder::onHeadLine(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    if (options_.strict) return Fail(withCause(ErrMalformedHeaderLine(), TrimSpace(line)));
    return Event::kNeedMore;
  }
  std::string_view name = line.substr(0, colon);
  // A server that reads "Content-Length :" differently from us could take
  // another body than the one checked.
  if (options_.strict && options_.kind == MessageKind::kRequest &&
      name.find_first_of(" \t") != std::string_view::npos) {
    return Fail(withCause(ErrMalformedHeaderLine(), TrimSpace(line)));
  }
  head_.headers.push_back(Header{std::string(TrimSpace(name)), std::string(TrimSpace(line.substr(colon + 1)))});
  return Event::kNeedMore;
}

Status Decoder::endHead() {
  bool chunked = false;
  std::optional<uint64_t> length;
  std::optional<std::string_view> unreadableLength;
  for (const Header& h : head_.headers) {
    if (EqualsIgnoreCase(h.name, "transfer-encoding")) {
      if (options_.strict && (chunked || !EqualsIgnoreCase(h.value, "chunked"))) return Fail(ErrUnsupportedCoding());
      if (ToLower(h.value).find("chunked") != std::string::npos) chunked = true;
    } else if (EqualsIgnoreCase(h.name, "content-length")) {
      auto n = parseNumber(h.value, 10);
      if (!n) {
        if (options_.strict) return Fail(withCause(ErrMalformedContentLength(), h.value));
        if (options_.kind == MessageKind::kResponse && looksNumeric(h.value)) unreadableLength = h.value;
        continue;
      }
      if (options_.strict && length && *length != *n) return Fail(ErrConflictingLengths());
      if (*n > options_.maxBodyBytes) return Fail(ErrBodyTooLarge());
      length = n;
    }
  }
  if (options_.strict && chunked && length) return Fail(ErrLengthAndChunked());
  // An answer's number out of range or with a sign is meant as a length we
  // cannot honour: only chunking makes it harmless. A length that is not a
  // number at all is passed over, as lenient readers do. (Requests are read
  // strictly where it matters.)
  if (unreadableLength && !chunked) return Fail(withCause(ErrMalformedContentLength(), *unreadableLength));
  const bool response = options_.kind == MessageKind::kResponse;
  if (response && hasNoBody(head_)) {
    head_.framing = Framing::kNone;
  } else if (chunked) {
    head_.framing = Framing::kChunked;
  } else if (length) {
    head_.framing = Framing::kLength;
    head_.contentLength = *length;
  } else if (response && options_.bodyUntilClose) {
    head_.framing = Framing::kUntilClose;
  }
  switch (head_.framing) {
    case Framing::kNone: state_ = State::kNoBody; break;
    case Framing::kLength:
      state_ = State::kLength;
      remaining_ = head_.contentLength;
      break;
    case Framing::kChunked:
      state_ = State::kChunkSize;
      chunkedTotal_ = 0;
      break;
    case Framing::kUntilClose: state_ = State::kUntilClose; break;
  }
  return Ok();
}

Status Decoder::onChunkSize(std::string_view line) {
  std::string_view text = line;
  if (options_.chunkExtensions) text = text.substr(0, text.find(';'));
  text = TrimSpace(text);
  auto size = text.size() > 16 ? std::nullopt : parseNumber(text, 16);
  if (!size) return Fail(withCause(ErrBadChunkSize(), fmt::format("invalid chunk size \"{}\"", text)));
  if (*size > options_.maxChunkBytes) return Fail(ErrChunkTooLarge());
  if (*size > options_.maxChunkedBodyBytes - std::min<uint64_t>(chunkedTotal_, options_.maxChunkedBodyBytes)) {
    return Fail(ErrBodyTooLarge());
  }
  chunkedTotal_ += *size;
  remaining_ = *size;
  return Ok();
}

Step Decoder::bodyPiece(std::string_view in) {
  if (in.empty()) return Step{0, Event::kNeedMore, {}};
  size_t n = in.size();
  if (state_ != State::kUntilClose) n = static_cast<size_t>(std::min<uint64_t>(n, remaining_));
  if (state_ != State::kUntilClose) remaining_ -= n;
  if (state_ == State::kChunkData && remaining_ == 0) state_ = State::kChunkEnd;
  return Step{n, Event::kBody, in.substr(0, n)};
}

Event Decoder::complete() {
  state_ = State::kStartLine;
  line_.clear();
  remaining_ = 0;
  return Event::kComplete;
}

Head ParseHead(std::string_view block) {
  DecoderOptions options;
  options.kind = block.starts_with("HTTP/") ? MessageKind::kResponse : MessageKind::kRequest;
  options.maxHeadBytes = std::numeric_limits<size_t>::max();
  options.maxBodyBytes = std::numeric_limits<size_t>::max();
  Decoder decoder(options);
  (void)decoder.Feed(block);
  return decoder.head();
}

std::string EncodeHead(std::string_view startLine, const std::vector<Header>& headers) {
  std::string out;
  out.reserve(startLine.size() + 2 + 32 * headers.size() + 2);
  out += startLine;
  out += "\r\n";
  for (const Header& h : headers) {
    if (HasLineBreak(h.name) || HasLineBreak(h.value)) continue;
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

std::string EncodeChunk(std::string_view data) {
  std::string out = fmt::format("{:x}\r\n", data.size());
  out += data;
  out += "\r\n";
  return out;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace kes::http
