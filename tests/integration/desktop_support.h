// What the desktop window tests share: a virtual display of their own, the
// built program started with a temporary home on the test's private session
// bus, and its log read line by line as it comes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/virtual_display.h"

extern char** environ;

namespace kes::desktop {

using namespace std::chrono_literals;

// Generous: two cores shared with other builds, software rendering.
constexpr auto kWindowWait = 120s;

// A child process whose standard error is kept and can be waited on.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(SIGKILL); }

  // env: the whole environment. Standard output goes to the log as well.
  bool start(std::vector<std::string> argv, const std::vector<std::string>& env, int extraFd = -1) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (extraFd >= 0) posix_spawn_file_actions_adddup2(&actions, extraFd, 3);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    for (auto& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    if (rc != 0) {
      ::close(err[0]);
      pid_ = 0;
      return false;
    }
    reader_ = std::thread([this, fd = err[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        log_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
    });
    return true;
  }

  // The first log line holding `text`, once it is there.
  std::optional<std::string> waitForLine(const std::string& text, std::chrono::seconds limit = kWindowWait) {
    std::unique_lock lock(mu_);
    size_t at = std::string::npos;
    cv_.wait_for(lock, limit, [&] {
      at = log_.find(text);
      return (at != std::string::npos && log_.find('\n', at) != std::string::npos) || closed_;
    });
    if (at == std::string::npos) return std::nullopt;
    const size_t begin = log_.rfind('\n', at) == std::string::npos ? 0 : log_.rfind('\n', at) + 1;
    const size_t end = log_.find('\n', at);
    if (end == std::string::npos) return std::nullopt;
    return log_.substr(begin, end - begin);
  }

  // Waits for an outside condition, looking again whenever the child
  // writes to its log and at least every half second.
  bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit = kWindowWait) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      std::unique_lock lock(mu_);
      if (closed_ || std::chrono::steady_clock::now() >= deadline) return done();
      cv_.wait_for(lock, 500ms);
    }
    return true;
  }

  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  // Signals the child and waits for it; its exit status, or -1 when it
  // ended by a signal or did not end in time.
  int stop(int signo = SIGTERM, std::chrono::seconds limit = kWindowWait) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signo);
    return wait(limit);
  }

  int wait(std::chrono::seconds limit = kWindowWait) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) break;
      if (got < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        status = -1;
        break;
      }
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 100ms);
    }
    pid_ = 0;
    if (reader_.joinable()) reader_.join();
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string log_;
  bool closed_ = false;
};

// One attribute of a log line (key=value or key="escaped value").
inline std::string logAttr(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  size_t i = at + key.size() + 2;
  if (i >= line.size() || line[i] != '"') return line.substr(i, line.find(' ', i) - i);
  std::string out;
  for (++i; i < line.size() && line[i] != '"'; ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      const char c = line[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    } else {
      out += line[i];
    }
  }
  return out;
}

// Our environment with some variables replaced or added.
inline std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (overrides.contains(name) || name == "WAYLAND_DISPLAY") continue;
    env.push_back(entry);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

// A virtual display for the whole test binary: Xvfb picks a free display
// number itself and tells us through a pipe.
class VirtualDisplay {
 public:
  std::optional<std::string> start() {
    return testing::StartVirtualDisplay([this](std::vector<std::string> argv, int fd) {
      return xvfb_.start(std::move(argv), environmentWith({}), fd);
    });
  }
  void stop() { xvfb_.stop(SIGTERM); }

 private:
  Child xvfb_;
};

// Whether this run has the private session bus and keyring of
// scripts/with-secret-service.sh, which the window tests need.
inline bool HasPrivateSecretService() {
  return std::getenv("KES_PRIVATE_SECRET_SERVICE") != nullptr && std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
}

// The virtual display a suite of window tests shares: started once for the
// suite (when the private bus and Xvfb are there) and made DISPLAY for the X
// tools the tests run, until the suite ends.
class SuiteDisplay {
 public:
  // The display's name, "" when none could be started.
  std::string start(bool xvfbInstalled) {
    if (!HasPrivateSecretService() || !xvfbInstalled) return "";
    xvfb_ = std::make_unique<VirtualDisplay>();
    auto display = xvfb_->start();
    if (!display) return "";
    if (const char* outer = std::getenv("DISPLAY")) outer_ = outer;
    ::setenv("DISPLAY", display->c_str(), 1);
    return *display;
  }
  void stop() {
    if (outer_) {
      ::setenv("DISPLAY", outer_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
    outer_.reset();
    if (xvfb_) xvfb_->stop();
    xvfb_.reset();
  }

 private:
  std::unique_ptr<VirtualDisplay> xvfb_;
  std::optional<std::string> outer_;
};

}  // namespace kes::desktop
