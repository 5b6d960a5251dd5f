// Collects the diagnostic log for the life of the object, so tests can check
// what was (and was not) logged.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace kes::testing {

class LogCapture {
 public:
  LogCapture() {
    log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += line;
    });
  }
  ~LogCapture() { log::SetSinkForTesting(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Every line, without its line feed.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl = text_.find('\n'); nl != std::string::npos; nl = text_.find('\n', start)) {
      out.push_back(text_.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }
  // How often the text occurs in the log.
  int count(std::string_view needle) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto pos = text_.find(needle); pos != std::string::npos; pos = text_.find(needle, pos + 1)) ++n;
    return n;
  }
  void clear() {
    std::lock_guard lock(mu_);
    text_.clear();
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace kes::testing
