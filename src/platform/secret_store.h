// The system's secret store: a byte value kept under a (service, account)
// pair. On Linux this is the freedesktop Secret Service (gnome-keyring and
// friends) reached through libsecret; macOS will plug its keychain in here.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"

namespace kes {

// No item exists under the pair. Only this error means "nothing stored": every
// other read failure may hide material that still exists.
inline const Error& ErrSecretNotFound() {
  static const Error e = Error::Sentinel("no such secret item");
  return e;
}
// The collection that holds (or would hold) the item is locked.
inline const Error& ErrSecretStoreLocked() {
  static const Error e = Error::Sentinel("secret store is locked");
  return e;
}
// There is no collection for new items to go to (a keyring never created).
inline const Error& ErrSecretStoreMissing() {
  static const Error e = Error::Sentinel("the secret service has no default keyring");
  return e;
}
// No secret service answers on the session bus.
inline const Error& ErrSecretServiceUnreachable() {
  static const Error e = Error::Sentinel("could not reach the secret service");
  return e;
}

// Whether a user is at a graphical session who could answer a keyring
// prompt (DISPLAY or WAYLAND_DISPLAY is set).
bool HasDesktopSession();

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The stored value; ErrSecretNotFound when no item exists.
  virtual Result<std::string> Read(std::string_view service, std::string_view account) = 0;
  // Adds the item or replaces the value of the existing one.
  virtual Status Write(std::string_view service, std::string_view account, std::string_view value) = 0;

  // Asks the user, without waiting, to unlock the collection new items go
  // to, or to create one when there is none. `done` runs once on another
  // thread when the request has ended (answered, dismissed or failed); it
  // is not called when the request could not start. Fails at once when the
  // request cannot be made here (no desktop session to show a prompt).
  virtual Status RequestAccess(std::function<void()> done) {
    (void)done;
    return Fail("the secret store cannot ask for access");
  }
};

// The platform's store for the current user's session.
std::unique_ptr<SecretStore> NewSystemSecretStore();

// An in-memory store for tests and benchmarks, with switches to make reads or
// writes fail.
class MemorySecretStore : public SecretStore {
 public:
  Result<std::string> Read(std::string_view service, std::string_view account) override {
    MutexLock lock(mu_);
    ++reads_;
    if (read_error_) return std::unexpected(*read_error_);
    auto it = items_.find(key(service, account));
    if (it == items_.end()) return std::unexpected(ErrSecretNotFound());
    return it->second;
  }

  Status Write(std::string_view service, std::string_view account, std::string_view value) override {
    MutexLock lock(mu_);
    ++writes_;
    if (write_error_) return std::unexpected(*write_error_);
    items_[key(service, account)] = std::string(value);
    return {};
  }

  void Put(std::string_view service, std::string_view account, std::string_view value) {
    MutexLock lock(mu_);
    items_[key(service, account)] = std::string(value);
  }
  void FailReadsWith(Error e) {
    MutexLock lock(mu_);
    read_error_ = std::make_unique<Error>(std::move(e));
  }
  void FailWritesWith(Error e) {
    MutexLock lock(mu_);
    write_error_ = std::make_unique<Error>(std::move(e));
  }
  // Reads and writes work again, as after the user unlocked the keyring.
  void ClearFailures() {
    MutexLock lock(mu_);
    read_error_.reset();
    write_error_.reset();
  }
  // Access requests are counted; the test ends them with EndAccessRequest.
  Status RequestAccess(std::function<void()> done) override {
    MutexLock lock(mu_);
    ++access_requests_;
    pending_access_ = std::move(done);
    return {};
  }
  void EndAccessRequest() {
    std::function<void()> done;
    {
      MutexLock lock(mu_);
      done.swap(pending_access_);
    }
    if (done) done();
  }
  int accessRequests() const {
    MutexLock lock(mu_);
    return access_requests_;
  }
  int reads() const {
    MutexLock lock(mu_);
    return reads_;
  }
  int writes() const {
    MutexLock lock(mu_);
    return writes_;
  }
  std::size_t size() const {
    MutexLock lock(mu_);
    return items_.size();
  }

 private:
  static std::pair<std::string, std::string> key(std::string_view s, std::string_view a) {
    return {std::string(s), std::string(a)};
  }

  mutable Mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_ KES_GUARDED_BY(mu_);
  std::unique_ptr<Error> read_error_ KES_GUARDED_BY(mu_);
  std::unique_ptr<Error> write_error_ KES_GUARDED_BY(mu_);
  int reads_ KES_GUARDED_BY(mu_) = 0;
  int writes_ KES_GUARDED_BY(mu_) = 0;
  int access_requests_ KES_GUARDED_BY(mu_) = 0;
  std::function<void()> pending_access_ KES_GUARDED_BY(mu_);
};

}  // namespace kes
