// FolderWatch over inotify: one descriptor for every folder, an eventfd to
// wake the waiter, and poll() with no time-out while nothing is pending.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <map>

#include "base/log.h"
#include "base/mutex.h"
#include "platform/errno_text.h"
#include "platform/folder_watch.h"

namespace kes {
namespace {

// A write finished, a file renamed in or out, created or removed: every way
// a client or an editor replaces a file's bytes. IN_MODIFY is left out: a
// write is seen once, when the writer closes the file.
constexpr uint32_t kWatchMask =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

class InotifyWatch final : public FolderWatch {
 public:
  InotifyWatch(int inotifyFd, int wakeFd) : inotifyFd_(inotifyFd), wakeFd_(wakeFd) {}
  ~InotifyWatch() override {
    ::close(inotifyFd_);
    ::close(wakeFd_);
  }

  Status watchFolders(const std::set<std::string>& folders) override {
    MutexLock lock(mu_);
    for (auto it = byWatch_.begin(); it != byWatch_.end();) {
      if (folders.contains(it->second)) {
        ++it;
        continue;
      }
      inotify_rm_watch(inotifyFd_, it->first);
      it = byWatch_.erase(it);
    }
    std::string missing;
    for (const std::string& folder : folders) {
      bool watched = false;
      for (const auto& [wd, name] : byWatch_) watched = watched || name == folder;
      if (watched) continue;
      const int wd = inotify_add_watch(inotifyFd_, folder.c_str(), kWatchMask | IN_ONLYDIR);
      if (wd < 0) {
        if (!missing.empty()) missing += ", ";
        missing += folder + " (" + ErrnoTextLowered(errno) + ")";
        continue;
      }
      byWatch_[wd] = folder;
    }
    if (!missing.empty()) return Fail("folders not watched: " + missing);
    return Ok();
  }

  Result<std::vector<std::string>> waitForChanges(std::chrono::milliseconds settle,
                                                  std::chrono::milliseconds limit) override {
    std::set<std::string> seen;
    bool woken = false;
    // No time-out until the first notice; then `settle` at a time, within
    // `limit` of the first.
    int timeout = -1;
    std::chrono::steady_clock::time_point until;
    for (;;) {
      std::array<pollfd, 2> fds{pollfd{inotifyFd_, POLLIN, 0}, pollfd{wakeFd_, POLLIN, 0}};
      const int n = ::poll(fds.data(), fds.size(), timeout);
      wakeUps_.fetch_add(1, std::memory_order_relaxed);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail("folder watch failed: " + ErrnoTextLowered(errno));
      }
      if (n == 0) break;  // settled
      if ((fds[1].revents & POLLIN) != 0) {
        uint64_t count = 0;
        (void)!::read(wakeFd_, &count, sizeof count);
        woken = true;
      }
      if ((fds[0].revents & POLLIN) != 0) readNotices(seen);
      if (woken) break;
      if (seen.empty()) continue;
      const auto now = std::chrono::steady_clock::now();
      if (timeout < 0) until = now + limit;
      if (now >= until) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
      timeout = static_cast<int>(std::min(settle, left).count());
    }
    // A wake during a batch ends it early but keeps what it saw: the
    // notices were read off the queue and would not come again.
    return std::vector<std::string>(seen.begin(), seen.end());
  }

  void wake() override {
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }

  std::uint64_t wakeUps() const override { return wakeUps_.load(std::memory_order_relaxed); }

 private:
  void readNotices(std::set<std::string>& seen) {
    alignas(inotify_event) std::array<char, 16 * 1024> buf;
    for (;;) {
      const ssize_t n = ::read(inotifyFd_, buf.data(), buf.size());
      if (n <= 0) return;  // drained (EAGAIN) or failed: poll reports again
      MutexLock lock(mu_);
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if ((ev->mask & IN_Q_OVERFLOW) != 0) {
          // Notices were lost: every watched folder may have changed.
          log::Warn("[FolderWatch] Notices lost; every folder is looked at again");
          for (const auto& [wd, folder] : byWatch_) seen.insert(folder + "/");
          continue;
        }
        auto folder = byWatch_.find(ev->wd);
        if (folder == byWatch_.end()) continue;
        if ((ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
          if ((ev->mask & IN_IGNORED) != 0) byWatch_.erase(folder);
          continue;
        }
        if (ev->len == 0) continue;
        seen.insert(folder->second + "/" + std::string(ev->name));
      }
    }
  }

  const int inotifyFd_;
  const int wakeFd_;
  std::atomic<std::uint64_t> wakeUps_{0};
  Mutex mu_;                                                // a leaf lock
  std::map<int, std::string> byWatch_ KES_GUARDED_BY(mu_);  // watch descriptor -> folder
};

}  // namespace

Result<std::unique_ptr<FolderWatch>> FolderWatch::Create() {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Fail("cannot start watching folders: " + ErrnoTextLowered(errno));
  const int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) {
    const int saved = errno;
    ::close(fd);
    return Fail("cannot start watching folders: " + ErrnoTextLowered(saved));
  }
  return std::unique_ptr<FolderWatch>(new InotifyWatch(fd, wakeFd));
}

}  // namespace kes
