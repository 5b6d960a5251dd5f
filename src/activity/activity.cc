#include "activity/activity.h"

#include <fmt/format.h>

#include <ctime>

#include "base/json.h"
#include "base/mutex.h"

namespace kes::activity {
namespace {

Mutex& clockMutex() {
  static Mutex m;
  return m;
}
Clock& clockOverride() KES_REQUIRES(clockMutex()) {
  static Clock c;
  return c;
}

TimePoint now() {
  MutexLock lock(clockMutex());
  if (clockOverride()) return clockOverride()();
  return std::chrono::system_clock::now();
}

Event makeEvent(std::string kind, LogLevel level, std::string data) {
  struct Event e;
  e.Time = now();
  e.Name = "System";
  e.Level = level;
  e.Kind = std::move(kind);
  e.IsJSON = false;
  e.Data = std::move(data);
  return e;
}

}  // namespace

void EventQueue::Add(Event event) {
  MutexLock lock(mu_);
  if (capacity_ == 0) return;
  // The page may not drain for a long time; the newest events matter most.
  while (queue_.size() >= capacity_) queue_.pop_front();
  queue_.push_back(std::move(event));
}

std::vector<Event> EventQueue::Drain() {
  MutexLock lock(mu_);
  std::vector<Event> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

size_t EventQueue::Size() const {
  MutexLock lock(mu_);
  return queue_.size();
}

EventQueue& Queue() {
  static EventQueue q;
  return q;
}

void AddEvent(Event event) { Queue().Add(std::move(event)); }

void LogInfoEvent(std::string kind, std::string text) { AddEvent(makeEvent(std::move(kind), 0, std::move(text))); }

void LogErrorEvent(std::string kind, std::string_view text) {
  std::string data = "{\"msg\":";
  json::AppendString(data, text);
  data += '}';
  AddEvent(makeEvent(std::move(kind), 2, std::move(data)));
}

void LogSecurityEvent(std::string text) { AddEvent(makeEvent("Security", 0, std::move(text))); }

void LogUIEvent(std::string text) { AddEvent(makeEvent("Control", 0, std::move(text))); }

std::vector<Event> GetEvents() { return Queue().Drain(); }

void SetClockForTesting(Clock clock) {
  MutexLock lock(clockMutex());
  clockOverride() = std::move(clock);
}

int LocalUtcOffset(TimePoint time) {
  std::time_t secs = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

std::string FormatTime(TimePoint time, int utc_offset_seconds) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(time.time_since_epoch()).count();
  int64_t secs = ns_total / 1000000000;
  int64_t frac = ns_total % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::time_t local = static_cast<std::time_t>(secs + utc_offset_seconds);
  std::tm tm{};
  gmtime_r(&local, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  if (utc_offset_seconds == 0) {
    out += 'Z';
  } else {
    int off = utc_offset_seconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

void EncodeEventTo(std::string& out, const Event& event, int utc_offset_seconds) {
  out += "{\"time\":\"";
  out += FormatTime(event.Time, utc_offset_seconds);
  out += "\",\"name\":";
  json::AppendString(out, event.Name);
  out += ",\"level\":";
  out += std::to_string(event.Level);
  out += ",\"event\":";
  json::AppendString(out, event.Kind);
  out += ",\"isJSON\":";
  out += event.IsJSON ? "true" : "false";
  out += ",\"data\":";
  json::AppendString(out, event.Data);
  out += '}';
}

std::string EncodeEvent(const Event& event) {
  std::string out;
  EncodeEventTo(out, event, LocalUtcOffset(event.Time));
  return out;
}

std::string EncodeEvents(const std::vector<Event>& events) {
  std::string out = "[";
  for (size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += ',';
    EncodeEventTo(out, events[i], LocalUtcOffset(events[i].Time));
  }
  out += ']';
  return out;
}

}  // namespace kes::activity
