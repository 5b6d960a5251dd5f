// The process-wide structured logger: one line per message on standard error,
//   time=2026-12-14T04:15:31.123Z level=INFO msg="..." key=value ...
// Messages are fixed literals; everything variable goes into attributes.
// Never pass environment values, header values, tokens or keys.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kes::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Attr(std::string_view k, const ::kes::Error& e) : key(k), value(e.Message()) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  Attr(std::string_view k, int v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, long v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, long long v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, unsigned long v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, unsigned long long v) : key(k), value(std::to_string(v)) {}
  std::string_view key;
  std::string value;
};

using Attrs = std::initializer_list<Attr>;

void Debug(std::string_view msg, Attrs attrs = {});
void Info(std::string_view msg, Attrs attrs = {});
void Warn(std::string_view msg, Attrs attrs = {});
void Error(std::string_view msg, Attrs attrs = {});
void Write(Level level, std::string_view msg, Attrs attrs);

// Formats one line (with its trailing newline); exposed for tests.
std::string FormatLine(std::int64_t unix_millis, int utc_offset_seconds, Level level, std::string_view msg,
                       Attrs attrs);

// Tests capture output by swapping the sink; nullptr restores standard error.
using Sink = std::function<void(std::string_view line)>;
void SetSinkForTesting(Sink sink);

}  // namespace kes::log
