// Readiness of many descriptors at once, for the gateway's event loop, and
// the non-blocking reads and writes such a loop makes. epoll on Linux; a
// kqueue version would stand behind the same calls on macOS.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"

namespace kes {

// What a descriptor is watched for and what it reports. Level-triggered: a
// descriptor reports again on every wait for as long as it stays ready.
inline constexpr uint32_t kPollIn = 1;
inline constexpr uint32_t kPollOut = 2;
// Reported whatever the interest: the peer hung up, or the descriptor failed.
inline constexpr uint32_t kPollHangUp = 4;
inline constexpr uint32_t kPollError = 8;

struct PollEvent {
  uint64_t token = 0;
  uint32_t events = 0;
};

class Poller {
 public:
  static Result<std::unique_ptr<Poller>> Create();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // The token comes back with the descriptor's events; 0 is the poller's own.
  Status add(int fd, uint64_t token, uint32_t interest);
  Status modify(int fd, uint64_t token, uint32_t interest);
  void remove(int fd);
  // Waits until a descriptor is ready, wake() has been called or the time-out
  // has passed (nullopt: no time-out). Returns how many of `out` it filled.
  Result<size_t> wait(std::optional<std::chrono::milliseconds> timeout, PollEvent* out, size_t max);
  // From any thread: the current or next wait returns.
  void wake();

 private:
  Poller(int epollFd, int wakeFd) : epollFd_(epollFd), wakeFd_(wakeFd) {}
  const int epollFd_;
  const int wakeFd_;
};

// "resource temporarily unavailable": a non-blocking call found nothing to
// read or no room to write.
const Error& ErrWouldBlock();

// A descriptor read and written without blocking. Sockets use send and recv
// (no SIGPIPE, no change to the descriptor's own mode), pipes read and write
// with O_NONBLOCK set on our end.
struct NonBlockingFd {
  int fd = -1;
  bool socket = false;
};
Status SetNonBlocking(int fd);
// 0 means the stream ended.
Result<size_t> ReadSome(NonBlockingFd fd, char* buf, size_t n);
Result<size_t> WriteSome(NonBlockingFd fd, const char* buf, size_t n);

// A descriptor that becomes readable once the process has ended (a pidfd):
// the process can then be reaped without a thread waiting on it.
Result<int> OpenProcessHandle(pid_t pid);

}  // namespace kes
