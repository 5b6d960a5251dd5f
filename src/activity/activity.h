// The activity queue: what the user should see on the Activity page. Many
// producers, one consumer (the page's drain). A producer never waits: at a
// full queue the oldest event gives way.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

namespace kes::activity {

// The level of an event, and separately a tool's logging level.
using LogLevel = std::int64_t;
inline constexpr LogLevel LogLevelNone = 0;
inline constexpr LogLevel LogLevelMCP = 1;
inline constexpr LogLevel LogLevelJSONRPC = 2;
inline constexpr LogLevel LogLevelHTTP = 3;

using TimePoint = std::chrono::system_clock::time_point;

struct Event {
  TimePoint Time;
  std::string Name;
  LogLevel Level = 0;
  std::string Kind;  // "event": Gateway, Management, Control, Security...
  bool IsJSON = false;
  std::string Data;
};

inline constexpr size_t kQueueCapacity = 1000;

class EventQueue {
 public:
  explicit EventQueue(size_t capacity = kQueueCapacity) : capacity_(capacity) {}
  void Add(Event event);
  // Takes every event waiting now, oldest first.
  std::vector<Event> Drain();
  size_t Size() const;

 private:
  const size_t capacity_;
  mutable Mutex mu_;  // guards queue_
  std::deque<Event> queue_ KES_GUARDED_BY(mu_);
};

// The process-wide queue.
EventQueue& Queue();

void AddEvent(Event event);
void LogInfoEvent(std::string kind, std::string text);
void LogErrorEvent(std::string kind, std::string_view text);
void LogSecurityEvent(std::string text);
void LogUIEvent(std::string text);
std::vector<Event> GetEvents();

// The event makers read the time here; tests pin it. nullptr restores the
// system clock.
using Clock = std::function<TimePoint()>;
void SetClockForTesting(Clock clock);

// RFC 3339 with up to nine fractional digits (trailing zeros dropped) and
// the given offset from UTC ("Z" for 0).
std::string FormatTime(TimePoint time, int utc_offset_seconds);
// The local time zone's offset from UTC at that moment.
int LocalUtcOffset(TimePoint time);

// {"time":...,"name":...,"level":...,"event":...,"isJSON":...,"data":...}
// with the time in local time.
std::string EncodeEvent(const Event& event);
void EncodeEventTo(std::string& out, const Event& event, int utc_offset_seconds);
// A JSON array of events ("[]" when empty).
std::string EncodeEvents(const std::vector<Event>& events);

}  // namespace kes::activity
