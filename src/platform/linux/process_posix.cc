#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "platform/errno_text.h"
#include "platform/poller.h"
#include "platform/process.h"

extern char** environ;

namespace kes {
namespace {

Error errnoError(std::string_view what, int err) { return Error::New(fmt::format("{}: {}", what, ErrnoText(err))); }

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  return "process ended";
}

}  // namespace

// One end of a pipe as a byte stream; closing is idempotent and safe while
// another thread reads. A reading end keeps its descriptor until it is
// destroyed, so a reader never reaches a number the kernel has handed out
// again; Close wakes that reader instead. A writing end closes at once, as
// the child must see the end of its input.
class PipeEnd : public io::Reader, public io::Writer {
 public:
  PipeEnd(int fd, bool reading) : fd_(fd), wake_(reading ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1) {}
  ~PipeEnd() override {
    closeDescriptor();
    if (wake_ >= 0) ::close(wake_);
  }

  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      int fd = fd_.load();
      if (fd < 0 || closed_.load()) return std::unexpected(io::ErrClosed());
      if (wake_ >= 0) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(errnoError("poll", errno));
        }
        if (closed_.load()) return std::unexpected(io::ErrClosed());
      }
      ssize_t got = ::read(fd, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      return std::unexpected(errnoError("read", errno));
    }
  }

  Result<size_t> Write(const char* buf, size_t n) override {
    for (;;) {
      int fd = fd_.load();
      if (fd < 0 || closed_.load()) return std::unexpected(io::ErrClosed());
      ssize_t put = ::write(fd, buf, n);
      if (put >= 0) return static_cast<size_t>(put);
      if (errno == EINTR) continue;
      return std::unexpected(errnoError("write", errno));
    }
  }

  int fd() const { return closed_.load() ? -1 : fd_.load(); }

  void Close() {
    if (closed_.exchange(true)) return;
    if (wake_ < 0) {
      closeDescriptor();
      return;
    }
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  void closeDescriptor() {
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }

  std::atomic<int> fd_;
  const int wake_;  // an eventfd for reading ends, -1 for writing ends
  std::atomic<bool> closed_{false};
};

struct ChildProcess::WaitState {
  Mutex mu;
  std::condition_variable cv;
  bool done KES_GUARDED_BY(mu) = false;
  Status result KES_GUARDED_BY(mu);
};

// Until it is reaped the child keeps its group id from being taken by a new
// group, so the kill reaches only what is left of the child's own group;
// Signal sends under the same lock for the same reason.
void ChildProcess::awaitExit(pid_t pid, WaitState& state) {
  siginfo_t info{};
  int seen;
  do {
    seen = ::waitid(P_PID, pid, &info, WEXITED | WNOWAIT);
  } while (seen < 0 && errno == EINTR);
  MutexLock lock(state.mu);
  if (seen == 0) (void)::kill(-pid, SIGKILL);
  reapEnded(pid, state);
}

void ChildProcess::reapEnded(pid_t pid, WaitState& state) KES_REQUIRES(state.mu) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  Status result;
  if (r < 0) {
    result = std::unexpected(errnoError("wait", errno));
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    result = Fail(describeStatus(status));
  }
  state.done = true;
  state.result = result;
  state.cv.notify_all();
}

bool ChildProcess::Reap() {
  MutexLock lock(wait_->mu);
  if (wait_->done) return true;
  siginfo_t info{};
  int seen;
  do {
    seen = ::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT | WNOHANG);
  } while (seen < 0 && errno == EINTR);
  if (seen == 0 && info.si_pid == 0) return false;
  if (seen == 0) (void)::kill(-pid_, SIGKILL);
  reapEnded(pid_, *wait_);
  return true;
}

int ChildProcess::StdinFd() const { return in_->fd(); }
int ChildProcess::StdoutFd() const { return out_->fd(); }

std::map<std::string, std::string> DefaultServerEnvironment() {
  std::map<std::string, std::string> env;
  for (const char* name : {"HOME", "LOGNAME", "PATH", "SHELL", "TERM", "USER"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  return env;
}

ChildProcess::ChildProcess(pid_t pid, int in_fd, int out_fd, int exitHandle)
    : pid_(pid),
      in_(std::make_shared<PipeEnd>(in_fd, /*reading=*/false)),
      out_(std::make_shared<PipeEnd>(out_fd, /*reading=*/true)),
      stdin_(in_),
      stdout_(out_),
      wait_(std::make_shared<WaitState>()),
      exitHandle_(exitHandle) {
  // The waiter reaps the child as soon as it ends, so no zombie is left even
  // when nobody asks for the result. A watched child is reaped by its loop.
  if (exitHandle_ < 0) waiter_ = std::thread([pid, state = wait_] { awaitExit(pid, *state); });
}

ChildProcess::~ChildProcess() {
  ClosePipes();
  // A child still running keeps its waiter until it ends; that thread owns
  // nothing of ours.
  if (exitHandle_ >= 0) {
    ::close(exitHandle_);
    if (!WaitFor(std::chrono::milliseconds(0), nullptr)) {
      std::thread([pid = pid_, state = wait_] { awaitExit(pid, *state); }).detach();
    }
    return;
  }
  if (WaitFor(std::chrono::milliseconds(0), nullptr)) {
    waiter_.join();
  } else {
    waiter_.detach();
  }
}

void ChildProcess::CloseStdin() { in_->Close(); }

void ChildProcess::ClosePipes() {
  out_->Close();
  in_->Close();
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const LaunchDescription& launch) {
  return start(launch, /*watched=*/false);
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::StartWatched(const LaunchDescription& launch) {
  return start(launch, /*watched=*/true);
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const LaunchDescription& launch, bool watched) {
  if (launch.program.empty()) return Fail("exec: no command");
  int in[2];
  int out[2];
  // Close-on-exec keeps these pipes out of every other child we start, so a
  // server sees the end of its input as soon as we close our end.
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(errnoError("pipe", errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(in[0]);
    ::close(in[1]);
    return std::unexpected(errnoError("pipe", err));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> envStrings;
  for (const auto& [k, v] : launch.env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{launch.program};
  argStrings.insert(argStrings.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawnp searches our own PATH (not the child's) for a bare name.
  int rc = ::posix_spawnp(&pid, launch.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return std::unexpected(errnoError(fmt::format("exec: \"{}\"", launch.program), rc));
  }
  int exitHandle = -1;
  if (watched) {
    // Nothing reaps the child before its handle is open, so the pid is
    // still its own.
    auto handle = OpenProcessHandle(pid);
    if (handle) {
      exitHandle = *handle;
      (void)SetNonBlocking(in[1]);
      (void)SetNonBlocking(out[0]);
    } else {
      log::Warn("No exit handle for a child; a thread waits for it", {{"error", handle.error()}});
    }
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, in[1], out[0], exitHandle));
}

Status ChildProcess::Signal(int signo) {
  MutexLock lock(wait_->mu);
  if (wait_->done) return Fail("os: process already finished");
  if (::kill(-pid_, signo) != 0) return std::unexpected(errnoError("kill", errno));
  return Ok();
}

bool ChildProcess::WaitFor(std::chrono::milliseconds timeout, Status* status) {
  MutexLock lock(wait_->mu);
  if (!wait_->cv.wait_for(lock.native(), timeout, [&]() KES_REQUIRES(wait_->mu) { return wait_->done; })) return false;
  if (status) *status = wait_->result;
  return true;
}

ProcessEnding EndProcess(ChildProcess& process, std::chrono::milliseconds exitTimeout,
                         std::chrono::milliseconds signalTimeout) {
  ProcessEnding ending;
  if (process.WaitFor(exitTimeout, &ending.status)) {
    ending.ended = true;
    return ending;
  }
  for (int signo : {SIGTERM, SIGKILL}) {
    if (auto s = process.Signal(signo); !s) {
      log::Warn(signo == SIGTERM ? "Failed to send SIGTERM; process might already be gone or uninterruptible"
                                 : "Failed to send SIGKILL; process might already be gone or uninterruptible",
                {{"err", s.error()}});
    } else {
      ending.signal = signo;
    }
    if (process.WaitFor(signalTimeout, &ending.status)) {
      ending.ended = true;
      return ending;
    }
  }
  ending.status = Fail("process did not exit after SIGKILL within timeout; possible zombie or uninterruptible state");
  return ending;
}

Status WaitForProcessOrTerminate(ChildProcess& process, std::chrono::milliseconds timeout) {
  return EndProcess(process, timeout, timeout).status;
}

}  // namespace kes
