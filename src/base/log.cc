#include "base/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/mutex.h"

namespace kes::log {
namespace {

constexpr Level kMinLevel = Level::kInfo;

Mutex& sinkMutex() {
  static Mutex m;
  return m;
}
Sink& sink() KES_REQUIRES(sinkMutex()) {
  static Sink s;
  return s;
}

const char* levelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f || c >= 0x80) return true;
  }
  return false;
}

void appendValue(std::string& out, std::string_view s) {
  if (!needsQuoting(s)) {
    out += s;
    return;
  }
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

std::string FormatLine(std::int64_t unix_millis, int utc_offset_seconds, Level level, std::string_view msg,
                       Attrs attrs) {
  std::time_t secs =
      static_cast<std::time_t>((unix_millis - (unix_millis % 1000 + 1000) % 1000) / 1000) + utc_offset_seconds;
  int millis = static_cast<int>((unix_millis % 1000 + 1000) % 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string out;
  out.reserve(96 + msg.size());
  out += fmt::format("time={:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  if (utc_offset_seconds == 0) {
    out += 'Z';
  } else {
    int off = utc_offset_seconds < 0 ? -utc_offset_seconds : utc_offset_seconds;
    out += fmt::format("{}{:02}:{:02}", utc_offset_seconds < 0 ? '-' : '+', off / 3600, (off % 3600) / 60);
  }
  out += " level=";
  out += levelName(level);
  out += " msg=";
  appendValue(out, msg);
  for (const Attr& a : attrs) {
    out += ' ';
    appendValue(out, a.key);
    out += '=';
    appendValue(out, a.value);
  }
  out += '\n';
  return out;
}

void Write(Level level, std::string_view msg, Attrs attrs) {
  if (static_cast<int>(level) < static_cast<int>(kMinLevel)) return;
  auto now = std::chrono::system_clock::now();
  std::int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t t = static_cast<std::time_t>(millis / 1000);
  std::tm local{};
  localtime_r(&t, &local);
  std::string line = FormatLine(millis, static_cast<int>(local.tm_gmtoff), level, msg, attrs);
  MutexLock lock(sinkMutex());
  if (sink()) {
    sink()(line);
    return;
  }
  // One write per line keeps lines whole when several threads log at once.
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void Debug(std::string_view msg, Attrs attrs) { Write(Level::kDebug, msg, attrs); }
void Info(std::string_view msg, Attrs attrs) { Write(Level::kInfo, msg, attrs); }
void Warn(std::string_view msg, Attrs attrs) { Write(Level::kWarn, msg, attrs); }
void Error(std::string_view msg, Attrs attrs) { Write(Level::kError, msg, attrs); }

void SetSinkForTesting(Sink s) {
  MutexLock lock(sinkMutex());
  sink() = std::move(s);
}

}  // namespace kes::log
