// Byte streams for the gateway: a connection interface that plain TCP and,
// later, TLS streams implement, and Go-style buffered readers and writers
// over any stream.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kes::io {

// Sentinels callers look for with Error::Is().
const Error& ErrEndOfStream();       // "end of stream": the peer ended the stream
const Error& ErrDeadlineExceeded();  // "i/o timeout": a read deadline passed
const Error& ErrClosed();            // "use of closed connection"
const Error& ErrLineTooLong();       // "line too long"

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf. Returns 0 only when the stream has ended.
  [[nodiscard]] virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes up to n bytes; may accept fewer than n without failing.
  [[nodiscard]] virtual Result<size_t> Write(const char* buf, size_t n) = 0;
};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// A bidirectional byte stream. Close may be called from any thread while
// another thread is blocked in Read or Write; that call then fails with
// ErrClosed. Only the first Close has an effect.
class Conn : public Reader, public Writer {
 public:
  virtual Status Close() = 0;
  // Ends our sending side; the peer reads end of stream, we can still read.
  virtual Status ShutdownWrite() = 0;
  // Reads after the deadline fail with ErrDeadlineExceeded; nullopt clears it.
  // Set by the reading thread: a Read already waiting keeps the deadline it
  // began with, so an idle connection costs no wake-ups. Close() wakes it.
  virtual void SetReadDeadline(Deadline deadline) = 0;
  // "host:port", an IPv6 host in brackets.
  virtual std::string LocalAddress() const = 0;
  virtual std::string RemoteAddress() const = 0;
};

// Reads from a string, then reports end of stream.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Reads `first` to its end, then `second`.
class ChainReader : public Reader {
 public:
  ChainReader(std::shared_ptr<Reader> first, std::shared_ptr<Reader> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::shared_ptr<Reader> first_;
  std::shared_ptr<Reader> second_;
};

inline constexpr size_t kDefaultBufferSize = 4096;

class BufferedReader : public Reader {
 public:
  explicit BufferedReader(std::shared_ptr<Reader> source, size_t size = kDefaultBufferSize);

  // Hands out buffered bytes first; a large read with an empty buffer goes
  // straight to the source.
  Result<size_t> Read(char* buf, size_t n) override;

  // Reads up to and including the first line feed. At most max_bytes are
  // taken: a longer line fails with ErrLineTooLong. A stream that ends
  // before the line feed fails with ErrEndOfStream. `line` holds whatever
  // was read, also on failure (the end of a stream without a final line
  // feed, for instance).
  Status ReadLineInto(std::string& line, size_t max_bytes);
  Result<std::string> ReadLine(size_t max_bytes);

  // Bytes read from the source and not handed out yet.
  size_t Buffered() const { return end_ - start_; }
  // The buffered bytes, reading more first when none are buffered; empty at
  // the end of the stream. A push decoder looks at them and takes only what
  // belongs to its message with Consume, so nothing of the next one is lost.
  Result<std::string_view> Peek();
  void Consume(size_t n) { start_ += std::min(n, end_ - start_); }

  // A new reader that yields `prefix` and then everything `old` would have
  // yielded, buffered bytes included.
  static std::shared_ptr<BufferedReader> PutBack(std::string prefix, std::shared_ptr<BufferedReader> old,
                                                 size_t size = kDefaultBufferSize);

 private:
  Status fill();

  std::shared_ptr<Reader> source_;
  std::unique_ptr<char[]> buf_;
  size_t size_;
  size_t start_ = 0;
  size_t end_ = 0;
  std::optional<Error> err_;  // sticky source error, reported once the buffer is empty
};

class BufferedWriter {
 public:
  explicit BufferedWriter(std::shared_ptr<Writer> sink, size_t size = kDefaultBufferSize);

  // Accepts bytes into the buffer, writing full buffers through. After a
  // failed write every later call fails with the same error.
  Result<size_t> Write(const char* buf, size_t n);
  Result<size_t> Write(std::string_view data) { return Write(data.data(), data.size()); }
  Status Flush();
  size_t Buffered() const { return len_; }

 private:
  Status writeAll(const char* buf, size_t n);

  std::shared_ptr<Writer> sink_;
  std::unique_ptr<char[]> buf_;
  size_t size_;
  size_t len_ = 0;
  std::optional<Error> err_;
};

// Writes every byte of data, then flushes. Empty data only flushes.
Status SafeWrite(BufferedWriter& writer, std::string_view data);

}  // namespace kes::io
