#include <fcntl.h>
#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/errno_text.h"
#include "platform/poller.h"

namespace kes {
namespace {

Error sysError(std::string_view op, int err) { return Error::Wrap(std::string(op), Error::New(ErrnoTextLowered(err))); }

uint32_t toEpoll(uint32_t interest) {
  uint32_t events = 0;
  if (interest & kPollIn) events |= EPOLLIN;
  if (interest & kPollOut) events |= EPOLLOUT;
  return events;
}

uint32_t fromEpoll(uint32_t events) {
  uint32_t out = 0;
  if (events & (EPOLLIN | EPOLLRDHUP)) out |= kPollIn;
  if (events & EPOLLOUT) out |= kPollOut;
  if (events & EPOLLHUP) out |= kPollHangUp;
  if (events & EPOLLERR) out |= kPollError;
  return out;
}

Status control(int epollFd, int op, int fd, uint64_t token, uint32_t interest) {
  epoll_event ev{};
  ev.events = toEpoll(interest);
  ev.data.u64 = token;
  if (::epoll_ctl(epollFd, op, fd, &ev) != 0) return Fail(sysError("epoll_ctl", errno));
  return Ok();
}

}  // namespace

Result<std::unique_ptr<Poller>> Poller::Create() {
  int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) return Fail(sysError("epoll_create", errno));
  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    int err = errno;
    ::close(epollFd);
    return Fail(sysError("eventfd", err));
  }
  auto poller = std::unique_ptr<Poller>(new Poller(epollFd, wakeFd));
  KES_TRY(control(epollFd, EPOLL_CTL_ADD, wakeFd, 0, kPollIn));
  return poller;
}

Poller::~Poller() {
  ::close(wakeFd_);
  ::close(epollFd_);
}

Status Poller::add(int fd, uint64_t token, uint32_t interest) {
  return control(epollFd_, EPOLL_CTL_ADD, fd, token, interest);
}

Status Poller::modify(int fd, uint64_t token, uint32_t interest) {
  return control(epollFd_, EPOLL_CTL_MOD, fd, token, interest);
}

void Poller::remove(int fd) { (void)::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr); }

Result<size_t> Poller::wait(std::optional<std::chrono::milliseconds> timeout, PollEvent* out, size_t max) {
  constexpr int kBatch = 64;
  epoll_event events[kBatch];
  int limit = static_cast<int>(std::min<size_t>(max, kBatch));
  int millis = -1;
  if (timeout) millis = static_cast<int>(std::clamp<int64_t>(timeout->count(), 0, INT_MAX));
  int got = ::epoll_wait(epollFd_, events, limit, millis);
  if (got < 0) {
    if (errno == EINTR) return size_t{0};
    return Fail(sysError("epoll_wait", errno));
  }
  size_t n = 0;
  for (int i = 0; i < got; ++i) {
    if (events[i].data.u64 == 0) {
      uint64_t count;
      (void)!::read(wakeFd_, &count, sizeof count);
      continue;
    }
    out[n++] = PollEvent{events[i].data.u64, fromEpoll(events[i].events)};
  }
  return n;
}

void Poller::wake() {
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

const Error& ErrWouldBlock() {
  static const Error e = Error::Sentinel("resource temporarily unavailable");
  return e;
}

Status SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return Fail(sysError("fcntl", errno));
  return Ok();
}

Result<size_t> ReadSome(NonBlockingFd fd, char* buf, size_t n) {
  for (;;) {
    ssize_t got = fd.socket ? ::recv(fd.fd, buf, n, MSG_DONTWAIT) : ::read(fd.fd, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(ErrWouldBlock());
    return Fail(sysError("read", errno));
  }
}

Result<size_t> WriteSome(NonBlockingFd fd, const char* buf, size_t n) {
  for (;;) {
    ssize_t put = fd.socket ? ::send(fd.fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(fd.fd, buf, n);
    if (put >= 0) return static_cast<size_t>(put);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(ErrWouldBlock());
    return Fail(sysError("write", errno));
  }
}

Result<int> OpenProcessHandle(pid_t pid) {
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return Fail(sysError("pidfd_open", errno));
  (void)::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(fd);
}

}  // namespace kes
