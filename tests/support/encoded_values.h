// A stdio value reader whose values come out in the compact canonical form
// (members sorted, numbers as doubles, <, > and & escaped): what the reader's
// tables compare framing against. A value that does not encode fails the
// reader until SkipLine, as a value that does not frame does.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "gateway/stdio/stdio_bridge.h"

namespace kes::gateway {

class EncodedValues {
 public:
  explicit EncodedValues(JSONValueReader& reader) : reader_(reader) {}

  Result<std::optional<std::string>> Next() {
    if (failed_) return Fail(*failed_);
    auto next = reader_.Next();
    if (!next) {
      failed_ = next.error();
      return Fail(next.error());
    }
    if (!*next) return std::optional<std::string>();
    auto encoded = json::Canonicalize(**next);
    if (!encoded) {
      failed_ = encoded.error();
      return Fail(encoded.error());
    }
    return std::optional<std::string>(std::move(*encoded));
  }
  bool SkipLine() {
    failed_.reset();
    return reader_.SkipLine();
  }

 private:
  JSONValueReader& reader_;
  std::optional<Error> failed_;
};

}  // namespace kes::gateway
