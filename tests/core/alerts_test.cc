#include "core/alerts.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace kes {
namespace {

using namespace std::chrono_literals;

constexpr auto kWaitLimit = 30s;

struct Raised {
  std::string name, alertId, title, details, reason;
};

// Records alerts; an optional hook runs inside Emit, on the raising task.
class RecordingSink : public EventSink {
 public:
  std::function<void(const Raised&)> onEmit;

  void Emit(std::string_view name, const json::Value& data) override {
    Raised r{std::string(name)};
    if (const json::Value* v = data.find("alertId")) r.alertId = v->asString();
    if (const json::Value* v = data.find("title")) r.title = v->asString();
    if (const json::Value* v = data.find("details")) r.details = v->asString();
    if (const json::Value* v = data.find("reason")) r.reason = v->asString();
    {
      std::lock_guard lock(mu_);
      raised_.push_back(r);
      cv_.notify_all();
    }
    if (onEmit) onEmit(r);
  }
  std::vector<Raised> all() {
    std::lock_guard lock(mu_);
    return raised_;
  }
  std::optional<Raised> waitFor(size_t n, std::chrono::seconds limit = kWaitLimit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return raised_.size() >= n; })) return std::nullopt;
    return raised_[n - 1];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Raised> raised_;
};

class RecordingNotifier : public Notifier {
 public:
  void Notify(std::string_view title, std::string_view subtitle, std::string_view message) override {
    std::lock_guard lock(mu_);
    calls_.push_back(fmt::format("notify|{}|{}|{}", title, subtitle, message));
    cv_.notify_all();
  }
  void RequestAttention() override {
    std::lock_guard lock(mu_);
    calls_.push_back("attention");
    cv_.notify_all();
  }
  void CloseAlert(std::string_view alertId) override {
    std::lock_guard lock(mu_);
    closed_.emplace_back(alertId);
    cv_.notify_all();
  }
  std::vector<std::string> waitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWaitLimit, [&] { return calls_.size() >= n; });
    return calls_;
  }
  // Whether the alert's notification was closed (at least once: closing is
  // asked both on the answer and after a late post).
  bool waitClosed(const std::string& alertId) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWaitLimit, [&] { return std::ranges::find(closed_, alertId) != closed_.end(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<std::string> closed_;
};

// Hands out the given identifiers in order.
SecurityAlerts::IdSource scripted(std::vector<std::string> ids) {
  auto queue = std::make_shared<std::deque<std::string>>(ids.begin(), ids.end());
  auto mu = std::make_shared<std::mutex>();
  return [queue, mu] {
    std::lock_guard lock(*mu);
    std::string id = queue->front();
    queue->pop_front();
    return id;
  };
}

TEST(SecurityAlertsTest, RaisesWaitsAndNotifies) {
  struct Case {
    std::string name;
    bool approve;
  };
  for (const auto& c : {Case{"approve", true}, Case{"reject", false}}) {
    SCOPED_TRACE(c.name);
    SecurityAlerts alerts;
    auto notifier = std::make_shared<RecordingNotifier>();
    alerts.SetNotifier(notifier);
    RecordingSink sink;
    auto answer = std::async(std::launch::async, [&] {
      return alerts.SecurityAlert(&sink, "Security Alert", "Do you approve?", "Cursor", "rm");
    });
    auto raised = sink.waitFor(1);
    ASSERT_TRUE(raised.has_value());
    EXPECT_EQ(raised->name, "security_alert");
    EXPECT_EQ(raised->title, "Security Alert");
    EXPECT_EQ(raised->details, "Do you approve?");
    EXPECT_EQ(alerts.PendingAlerts(), std::vector<std::string>{raised->alertId});
    EXPECT_EQ(notifier->waitFor(2),
              (std::vector<std::string>{
                  "notify|Kestrune|Security Alert|Cursor is calling rm - Approve or reject in the app.", "attention"}));
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);

    alerts.SecurityAlertResponse("zzzzz", !c.approve);  // never raised: dropped
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
    alerts.SecurityAlertResponse(raised->alertId, c.approve);
    alerts.SecurityAlertResponse(raised->alertId, !c.approve);  // a second answer is dropped
    ASSERT_EQ(answer.wait_for(kWaitLimit), std::future_status::ready);
    EXPECT_EQ(answer.get(), c.approve);
    EXPECT_TRUE(alerts.PendingAlerts().empty());
    alerts.SecurityAlertResponse(raised->alertId, c.approve);  // after the end: still nothing
  }
}

TEST(SecurityAlertsTest, AnAnswerGivenBeforeTheWaitBeginsIsKept) {
  SecurityAlerts alerts;
  RecordingSink sink;
  sink.onEmit = [&](const Raised& r) { alerts.SecurityAlertResponse(r.alertId, true); };
  EXPECT_TRUE(alerts.SecurityAlert(&sink, "Security Alert", "d", "a", "m"));
  EXPECT_TRUE(alerts.PendingAlerts().empty());
}

TEST(SecurityAlertsTest, ClosingRejectsWaitingAndLaterAlerts) {
  SecurityAlerts alerts;
  RecordingSink sink;
  auto waiting = std::async(std::launch::async, [&] { return alerts.SecurityAlert(&sink, "t", "d", "a", "m"); });
  auto raised = sink.waitFor(1);
  ASSERT_TRUE(raised.has_value());
  alerts.Close();
  ASSERT_EQ(waiting.wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_TRUE(alerts.PendingAlerts().empty());
  EXPECT_FALSE(alerts.SecurityAlert(&sink, "t", "d", "a", "m"));
  EXPECT_FALSE(sink.waitFor(2, std::chrono::seconds(0)).has_value());
}

TEST(SecurityAlertsTest, APendingIdentifierIsNeverDrawnAgain) {
  SecurityAlerts alerts(scripted({"aaaaa", "aaaaa", "aaaaa", "bbbbb"}));
  RecordingSink sink;
  auto first = std::async(std::launch::async, [&] { return alerts.SecurityAlert(&sink, "t", "first", "a", "m"); });
  ASSERT_TRUE(sink.waitFor(1).has_value());
  auto second = std::async(std::launch::async, [&] { return alerts.SecurityAlert(&sink, "t", "second", "a", "m"); });
  auto raised = sink.waitFor(2);
  ASSERT_TRUE(raised.has_value());
  EXPECT_EQ(raised->alertId, "bbbbb");
  EXPECT_EQ(alerts.PendingAlerts(), (std::vector<std::string>{"aaaaa", "bbbbb"}));

  alerts.SecurityAlertResponse("bbbbb", false);
  ASSERT_EQ(second.wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_FALSE(second.get());
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  alerts.SecurityAlertResponse("aaaaa", true);
  ASSERT_EQ(first.wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_TRUE(first.get());
}

// An event-driven relay holds the alert without a waiting task: it learns
// the answer, or the time-out, through the alert's callback.
TEST(SecurityAlertsTest, ARaisedAlertEndsThroughItsCallback) {
  struct Case {
    std::string name;
    std::optional<bool> approve;  // none: the deadline passes unanswered
    AlertAnswer want;
  };
  const auto now = RaisedAlert::Clock::now();
  const auto deadline = now + 1h;
  for (const auto& c : {Case{"approve", true, AlertAnswer::kApproved}, Case{"reject", false, AlertAnswer::kRejected},
                        Case{"time-out", std::nullopt, AlertAnswer::kTimedOut}}) {
    SCOPED_TRACE(c.name);
    SecurityAlerts alerts;
    RecordingSink sink;
    auto alert = alerts.Raise(&sink, "Security Alert", "d", "a", "m", deadline);
    auto raised = sink.waitFor(1);
    ASSERT_TRUE(raised.has_value());
    std::vector<AlertAnswer> heard;
    alert->onAnswer([&](AlertAnswer answer) { heard.push_back(answer); });
    alerts.ExpireDue(now);  // not due yet
    EXPECT_TRUE(heard.empty());
    EXPECT_FALSE(alert->answer().has_value());

    if (c.approve) {
      alerts.SecurityAlertResponse(raised->alertId, *c.approve);
    } else {
      alerts.ExpireDue(deadline);
    }
    EXPECT_EQ(heard, std::vector<AlertAnswer>{c.want});
    EXPECT_TRUE(alerts.PendingAlerts().empty());
    // Later answers change nothing; a late subscriber hears the answer at once.
    alerts.SecurityAlertResponse(raised->alertId, true);
    alerts.ExpireDue(deadline + 1h);
    alert->onAnswer([&](AlertAnswer answer) { heard.push_back(answer); });
    EXPECT_EQ(heard, (std::vector<AlertAnswer>{c.want, c.want}));
    EXPECT_EQ(alert->wait(), c.want);
  }
}

// A clock that moves only when the test moves it.
class FakeClock {
 public:
  RaisedAlert::Clock::time_point now() const {
    return RaisedAlert::Clock::time_point(RaisedAlert::Clock::duration(ticks_.load()));
  }
  void advance(RaisedAlert::Clock::duration by) { ticks_ += by.count(); }
  SecurityAlerts::ClockSource source() {
    return [this] { return now(); };
  }

 private:
  std::atomic<RaisedAlert::Clock::rep> ticks_{RaisedAlert::Clock::duration(std::chrono::hours(1000)).count()};
};

// A question ends without the user when its limit passes, when its client
// cancels that request, or when its client leaves; the page is told to take
// it away, and nothing else is touched.
TEST(SecurityAlertsTest, AnAlertClosesWithoutTheUser) {
  struct Case {
    std::string name;
    std::function<void(SecurityAlerts&, FakeClock&)> miss;  // must close nothing
    std::function<void(SecurityAlerts&, FakeClock&)> hit;
    AlertAnswer want;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"the limit passes", [](SecurityAlerts& a, FakeClock& c) { c.advance(299s), a.ExpireDue(c.now()); },
       [](SecurityAlerts& a, FakeClock& c) { c.advance(1s), a.ExpireDue(c.now()); }, AlertAnswer::kTimedOut, "timeout"},
      {"the client cancels the request",
       [](SecurityAlerts& a, FakeClock&) {
         a.CancelRequest(7, 4);  // another request of the same client
         a.CancelRequest(8, 3);  // the same id on another connection
         a.CancelRequest(0, 3);
       },
       [](SecurityAlerts& a, FakeClock&) { a.CancelRequest(7, 3); }, AlertAnswer::kCancelled, "cancelled"},
      {"the client leaves", [](SecurityAlerts& a, FakeClock&) { a.ClientGone(8), a.ClientGone(0); },
       [](SecurityAlerts& a, FakeClock&) { a.ClientGone(7); }, AlertAnswer::kClientGone, "disconnected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    SecurityAlerts alerts(scripted({"aaaaa", "bbbbb"}), clock.source());
    RecordingSink sink;
    const auto deadline = alerts.Now() + kDefaultAlertAnswerLimit;
    auto alert = alerts.Raise(&sink, "Security Alert", "d", "a", "m", deadline, {"t", json::Value(), 7, 3});
    // Another client's call, answered by nothing here.
    auto other = alerts.Raise(&sink, "Security Alert", "d", "a", "m", deadline + 1h, {"t", json::Value(), 9, 3});
    c.miss(alerts, clock);
    EXPECT_FALSE(alert->answer().has_value());
    c.hit(alerts, clock);
    // The alerts' own task may be the one that ends it: waited for.
    EXPECT_EQ(alert->wait(), c.want);
    EXPECT_FALSE(other->answer().has_value());
    EXPECT_EQ(alerts.PendingAlerts(), std::vector<std::string>{"bbbbb"});
    auto events = sink.all();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].name, kSecurityAlertClosedEvent);
    EXPECT_EQ(events[2].alertId, "aaaaa");
    EXPECT_EQ(events[2].reason, c.reason);
    // Once closed, nothing closes it again or tells the page twice.
    c.hit(alerts, clock);
    alerts.SecurityAlertResponse("aaaaa", true);
    EXPECT_EQ(alert->answer(), c.want);
    EXPECT_EQ(sink.all().size(), 3u);
  }
}

// The page's answer comes first: a later cancel, leave or limit changes
// nothing and sends the page nothing.
TEST(SecurityAlertsTest, AnAnsweredAlertDoesNotCloseAgain) {
  FakeClock clock;
  SecurityAlerts alerts(nullptr, clock.source());
  RecordingSink sink;
  auto alert = alerts.Raise(&sink, "Security Alert", "d", "a", "m", alerts.Now() + 1s, {"t", json::Value(), 7, 3});
  auto raised = sink.waitFor(1);
  ASSERT_TRUE(raised.has_value());
  alerts.SecurityAlertResponse(raised->alertId, true);
  alerts.CancelRequest(7, 3);
  alerts.ClientGone(7);
  clock.advance(1h);
  alerts.ExpireDue(clock.now());
  EXPECT_EQ(alert->answer(), AlertAnswer::kApproved);
  EXPECT_EQ(sink.all().size(), 1u);
}

TEST(SecurityAlertsTest, ClosedPayloadKeys) {
  EXPECT_EQ(json::Encode(EncodeSecurityAlertClosedPayload({"abcde", "timeout"})),
            R"({"alertId":"abcde","reason":"timeout"})");
}

TEST(SecurityAlertsTest, AWaitEndsAtTheDeadline) {
  SecurityAlerts alerts;
  RecordingSink sink;
  alerts.SetAnswerTimeout(0ms);
  EXPECT_FALSE(alerts.SecurityAlert(&sink, "t", "d", "a", "m"));
  EXPECT_TRUE(sink.waitFor(1).has_value());
  EXPECT_TRUE(alerts.PendingAlerts().empty());
}

// A sink with no page behind it, like the development host while nothing
// reads its event stream.
class UnansweredSink : public RecordingSink {
 public:
  bool CanAnswer() const override { return false; }
};

TEST(SecurityAlertsTest, WithoutAPageTheAlertIsRejected) {
  UnansweredSink unanswered;
  for (EventSink* sink : {static_cast<EventSink*>(nullptr), static_cast<EventSink*>(&unanswered)}) {
    SCOPED_TRACE(sink == nullptr ? "no sink" : "a sink nobody reads");
    SecurityAlerts alerts;
    auto notifier = std::make_shared<RecordingNotifier>();
    alerts.SetNotifier(notifier);
    EXPECT_FALSE(alerts.SecurityAlert(sink, "t", "d", "a", "m"));
    EXPECT_TRUE(alerts.PendingAlerts().empty());
  }
  EXPECT_FALSE(unanswered.waitFor(1, std::chrono::seconds(0)).has_value());
}

TEST(SecurityAlertsTest, NotificationGoesThroughTheNotifier) {
  SecurityAlerts alerts;
  alerts.SendMacOSNotification("a", "b", "c");  // the default does nothing, and does not fail
  auto notifier = std::make_shared<RecordingNotifier>();
  alerts.SetNotifier(notifier);
  alerts.SendMacOSNotification("Kestrune", "Security Alert", "text");
  EXPECT_EQ(notifier->waitFor(2), (std::vector<std::string>{"notify|Kestrune|Security Alert|text", "attention"}));
  EXPECT_EQ(kNotificationSound, "'default'");
  EXPECT_EQ(kNotificationLink, "kestrune://open/from-notification");
}

// Answered from its notification, an alert closes on the page saying so;
// however it ends, its notification is closed.
TEST(SecurityAlertsTest, NotificationAnswersAndIsClosed) {
  struct Case {
    std::string name;
    std::function<void(SecurityAlerts&, const std::string&)> end;
    bool approved;
    std::string closedReason;  // "" when the page gave the answer
  };
  const Case cases[] = {
      {"allowed from the notification",
       [](SecurityAlerts& a, const std::string& id) { a.AnswerFromNotification(id, true); }, true,
       "notification-allowed"},
      {"blocked from the notification",
       [](SecurityAlerts& a, const std::string& id) { a.AnswerFromNotification(id, false); }, false,
       "notification-blocked"},
      {"answered on the page", [](SecurityAlerts& a, const std::string& id) { a.SecurityAlertResponse(id, true); },
       true, ""},
      {"the client cancelled", [](SecurityAlerts& a, const std::string&) { a.CancelRequest(7, JSONRPCID(int64_t{3})); },
       false, "cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SecurityAlerts alerts;
    auto notifier = std::make_shared<RecordingNotifier>();
    alerts.SetNotifier(notifier);
    RecordingSink sink;
    AlertSubject subject;
    subject.ConnectionKey = 7;
    subject.RequestId = JSONRPCID(int64_t{3});
    auto alert = alerts.Raise(&sink, "Security Alert", "d", "Cursor", "rm", subject);
    auto raised = sink.waitFor(1);
    ASSERT_TRUE(raised.has_value());
    notifier->waitFor(1);
    alerts.AnswerFromNotification("zzzzz", true);  // never raised: dropped
    c.end(alerts, raised->alertId);
    EXPECT_EQ(Approves(alert->wait()), c.approved);
    alerts.AnswerFromNotification(raised->alertId, !c.approved);  // too late: dropped
    EXPECT_EQ(Approves(*alert->answer()), c.approved);
    EXPECT_TRUE(notifier->waitClosed(raised->alertId));
    const auto all = sink.all();
    if (c.closedReason.empty()) {
      EXPECT_EQ(all.size(), 1u);
    } else {
      ASSERT_EQ(all.size(), 2u);
      EXPECT_EQ(all[1].name, "security_alert_closed");
      EXPECT_EQ(all[1].alertId, raised->alertId);
      EXPECT_EQ(all[1].reason, c.closedReason);
    }
  }
}

TEST(SecurityAlertsTest, PayloadKeys) {
  EXPECT_EQ(
      json::Encode(EncodeSecurityAlertPayload({"abcde", "Security Alert", "x"})),
      R"({"alertId":"abcde","appName":"","arguments":null,"details":"x","methodName":"","title":"Security Alert",)"
      R"("toolName":""})");
}

}  // namespace
}  // namespace kes
