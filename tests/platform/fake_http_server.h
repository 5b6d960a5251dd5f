// A one-thread HTTP server for tests: listens on 127.0.0.1 port 0, reads each
// request (head and Content-Length body), records it and writes a fixed
// reply. With holdOpen it then keeps the connection until the client leaves,
// which stands in for a server that answers late or stops mid-body.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kes::testing {

class FakeHttpServer {
 public:
  explicit FakeHttpServer(std::string reply, bool holdOpen = false) : reply_(std::move(reply)), holdOpen_(holdOpen) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 16) != 0 || ::pipe(wake_) != 0) {
      std::abort();
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeHttpServer() {
    stop_ = true;
    char b = 'x';
    (void)!::write(wake_[1], &b, 1);
    thread_.join();
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Waits until fd is readable or the server stops; false on stop/timeout.
  bool waitReadable(int fd, int timeoutMs = 10000) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int rc = ::poll(fds, 2, timeoutMs);
    return rc > 0 && !stop_ && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }

  static bool complete(const std::string& req) {
    size_t headEnd = req.find("\r\n\r\n");
    if (headEnd == std::string::npos) return false;
    size_t need = 0;
    size_t pos = req.find("Content-Length: ");
    if (pos != std::string::npos && pos < headEnd) need = std::strtoul(req.c_str() + pos + 16, nullptr, 10);
    return req.size() >= headEnd + 4 + need;
  }

  void serve(int conn) {
    std::string req;
    char buf[4096];
    while (!complete(req)) {
      if (!waitReadable(conn)) return;
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    if (!reply_.empty()) (void)!::send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    if (!holdOpen_) return;
    while (waitReadable(conn)) {
      if (::read(conn, buf, sizeof buf) <= 0) return;
    }
  }

  void run() {
    while (waitReadable(listen_, -1)) {
      int conn = ::accept(listen_, nullptr, nullptr);
      if (conn < 0) continue;
      serve(conn);
      ::close(conn);
    }
  }

  std::string reply_;
  bool holdOpen_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace kes::testing
