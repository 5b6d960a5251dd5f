// Plain TCP over POSIX sockets: a loopback listener, connections with read
// deadlines, and dialing with a time limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/io.h"

namespace kes::net {

const Error& ErrDialTimeout();  // "dial timeout"

// Splits "host:port" ("[::1]:80" for IPv6). The port may be empty.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);
// "host:port", bracketing a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

class TcpConn final : public io::Conn {
 public:
  // Takes ownership of a connected socket.
  explicit TcpConn(int fd);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  Result<size_t> Read(char* buf, size_t n) override;
  // Writes every byte (or fails); never raises SIGPIPE.
  Result<size_t> Write(const char* buf, size_t n) override;
  Status Close() override;
  Status ShutdownWrite() override;
  void SetReadDeadline(io::Deadline deadline) override;
  std::string LocalAddress() const override;
  std::string RemoteAddress() const override;
  // The socket, for an event loop to watch.
  int NativeHandle() const { return fd_; }

 private:
  // The descriptor stays open until destruction, so a thread still inside
  // Read or Write never touches a number the kernel has handed out again;
  // Close shuts the socket down, which wakes such a thread.
  const int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> deadline_ns_{0};  // steady clock; 0 = none
};

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next connection. Fails with io::ErrClosed after Close.
  Result<std::shared_ptr<TcpConn>> Accept();
  // Makes a waiting Accept return; safe from any thread, only once effective.
  void Close();
  uint16_t Port() const { return port_; }

 private:
  friend Result<std::unique_ptr<Listener>> Listen(std::string_view address);
  Listener(int fd, uint16_t port) : fd_(fd), port_(port) {}

  const int fd_;
  const uint16_t port_;
  std::atomic<bool> closed_{false};
};

// Listens on "host:port"; port "0" picks a free one (see Listener::Port).
Result<std::unique_ptr<Listener>> Listen(std::string_view address);

// Connects to "host:port", giving up after `timeout` (ErrDialTimeout).
Result<std::shared_ptr<TcpConn>> Dial(std::string_view address, std::chrono::milliseconds timeout);

}  // namespace kes::net
