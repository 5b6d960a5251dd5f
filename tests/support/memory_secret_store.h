// An in-memory secret store for tests and benchmarks, with switches to make
// reads or writes fail and keyring access requests the test ends itself.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"
#include "platform/secret_store.h"

namespace kes {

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
