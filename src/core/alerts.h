// Security alerts: a question put to the user on the page ("security_alert")
// while the tool call that raised it waits, and the page's answer that ends
// the wait. A desktop notification points the user at the page.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "core/notifier.h"
#include "core/page_events.h"
#include "platform/fiber.h"
#include "protocol/jsonrpc.h"

namespace kes {

inline constexpr std::string_view kSecurityAlertTitle = "Security Alert";
inline constexpr int kAlertIdLetters = 5;
// How long an alert waits for the user unless the settings say otherwise.
inline constexpr std::chrono::seconds kDefaultAlertAnswerLimit{300};

// What an alert asks about beyond its question text: the tool called and
// the call's arguments as sent (null when there were none); and whose call
// it is: the client connection (0 for none) and the request's id, so the
// question can be withdrawn when that client cancels the request or leaves.
struct AlertSubject {
  std::string ToolName;
  json::Value Arguments;
  std::uint64_t ConnectionKey = 0;
  std::optional<JSONRPCID> RequestId;
  std::string ToolId;  // so that an answer covering the tool finds it
  // Why the method is asked about despite its policy (its definition or
  // command changed, it is new or flagged) and the change; "" for none.
  std::string Review;
};

// The call a pending alert asks about.
struct AlertCall {
  std::string toolId, methodName;
  json::Value arguments;
};

// How an alert ended. Anything but an approval counts as a rejection
// wherever a yes or no is needed: a question nobody answered in time, or
// whose client withdrew it, allows nothing. Beside yes and no the user can
// approve for the rest of the client's session (this method, or every
// method of the tool), or set the method's policy from the alert.
enum class AlertAnswer {
  kApproved,
  kRejected,
  kTimedOut,
  kCancelled,
  kClientGone,
  kNoPage,                  // nobody could be asked: no page to show the alert
  kQuitting,                // the program quit while the alert waited, or before it
  kApprovedForSession,      // and later calls of the method on the connection
  kApprovedToolForSession,  // and later calls of any method of the tool on the connection
  kAlwaysAllowed,           // and the method's policy becomes "Always Approve"
  kAlwaysBlocked,           // refused, and the method's policy becomes "Blocked"
  kCoveredApproved,         // another alert's answer covers this call and approves it
  kCoveredRefused,          // another alert's answer covers this call and refuses it
  kAlwaysAllowedTool,       // and every method of the tool gets the policy "Always Approve"
};
// Whether the call the alert asked about goes on.
bool Approves(AlertAnswer answer);
// The page's names of its answers: "yes", "no", "session", "tool-session",
// "always", "block", "tool-always"; none for another text.
std::optional<AlertAnswer> AlertAnswerFromName(std::string_view name);

// One raised alert: the handle a held call keeps. It is answered once (the
// first answer, or its deadline, wins); callers wait on it or subscribe.
// Safe for any number of waiting, subscribing and answering tasks.
class RaisedAlert {
 public:
  using Clock = std::chrono::steady_clock;
  using Done = std::function<void(AlertAnswer)>;

  // `deadline`: when it passes unanswered the alert ends as timed out;
  // none means only an answer ends it.
  explicit RaisedAlert(std::optional<Clock::time_point> deadline = std::nullopt) : deadline_(deadline) {}
  RaisedAlert(const RaisedAlert&) = delete;
  RaisedAlert& operator=(const RaisedAlert&) = delete;

  // Blocks the caller until the alert is answered (or its deadline passes)
  // and every subscriber has run.
  AlertAnswer wait();
  // Runs `done` once with the answer: at once when already answered,
  // otherwise on the answering task, before any waiter wakes. Must not
  // block.
  void onAnswer(Done done);
  // The answer, once given.
  std::optional<AlertAnswer> answer() const;
  // Gives the answer; false when the alert was already answered. When it
  // is this call's answer that counts, `won` runs first, before any
  // subscriber or waiter hears it.
  bool settle(AlertAnswer answer, const std::function<void()>& won = nullptr);
  std::optional<Clock::time_point> deadline() const { return deadline_; }

 private:
  const std::optional<Clock::time_point> deadline_;
  mutable Mutex mu_;                                       // a leaf lock, never held while a subscriber runs
  fiber::CondVar finished_;                                // a call held on a fiber waits as a fiber
  std::optional<AlertAnswer> answer_ KES_GUARDED_BY(mu_);  // set once
  bool done_ KES_GUARDED_BY(mu_) = false;                  // the subscribers of the answer have run
  std::vector<Done> subscribers_ KES_GUARDED_BY(mu_);
};

// The pending alerts: alert identifier -> the one alert raised under it.
// Safe for any number of waiting and answering tasks.
class SecurityAlerts {
 public:
  // Draws a candidate alert identifier; tests pass their own.
  using IdSource = std::function<std::string()>;
  // The time answer limits are measured on; tests pass their own and call
  // ExpireDue themselves.
  using ClockSource = std::function<RaisedAlert::Clock::time_point()>;

  explicit SecurityAlerts(IdSource ids = nullptr, ClockSource now = nullptr);
  // Alerts still pending end as rejected, so no held call waits on a page
  // that has gone.
  ~SecurityAlerts();
  SecurityAlerts(const SecurityAlerts&) = delete;
  SecurityAlerts& operator=(const SecurityAlerts&) = delete;

  // nullptr restores the one that does nothing.
  void SetNotifier(std::shared_ptr<Notifier> notifier);
  // How long a raised alert waits for its answer before it ends as timed
  // out; none (the default) waits for the answer however long it takes.
  // A task of this object ends alerts whose limit has passed by itself.
  void SetAnswerTimeout(std::optional<std::chrono::milliseconds> timeout);

  // Raises an alert on the page and waits for the user's answer (without a
  // time-out unless SetAnswerTimeout set one); true means approved. Holds no lock while it waits.
  // Without a page to ask (sink is nullptr, or cannot answer) nobody could ever answer, so
  // the call is rejected at once instead of being held for ever.
  bool SecurityAlert(EventSink* sink, std::string_view title, std::string_view details, std::string_view appName,
                     std::string_view methodName);
  // Raises the alert and returns at once with its handle. Without a page
  // to ask, the handle is already rejected. An alert leaves the pending
  // ones as soon as it is answered or times out.
  std::shared_ptr<RaisedAlert> Raise(EventSink* sink, std::string_view title, std::string_view details,
                                     std::string_view appName, std::string_view methodName,
                                     const AlertSubject& subject = {});
  std::shared_ptr<RaisedAlert> Raise(EventSink* sink, std::string_view title, std::string_view details,
                                     std::string_view appName, std::string_view methodName,
                                     std::optional<RaisedAlert::Clock::time_point> deadline,
                                     const AlertSubject& subject = {});
  // Ends, as timed out, every pending alert whose deadline is at or before
  // `now`, and tells its page the alert has closed.
  void ExpireDue(RaisedAlert::Clock::time_point now);
  // The client cancelled its request: the alert raised for it closes as
  // cancelled. Unknown requests are ignored.
  void CancelRequest(std::uint64_t connectionKey, const JSONRPCID& requestId);
  // The client connection ended: every alert raised for its calls closes.
  void ClientGone(std::uint64_t connectionKey);
  // An answer covers other calls still waiting: those of the tool (and of
  // the method, when one is named) on the connection (any, when 0) close
  // as kCoveredApproved or kCoveredRefused.
  void DecideCovered(std::uint64_t connectionKey, std::string_view toolId, std::optional<std::string_view> methodName,
                     bool approved);
  // A new rule may decide other calls of the tool still waiting: `decide`
  // says approve (true), refuse (false) or leave it (none) for each; the
  // decided ones close as kCoveredApproved or kCoveredRefused.
  void DecideCoveredBy(std::string_view toolId, const std::function<std::optional<bool>(const AlertCall&)>& decide);
  // Hands the answer to the call waiting under the identifier. An unknown
  // identifier, or a second answer to the same alert, is dropped. Never
  // waits.
  void SecurityAlertResponse(std::string_view alertId, bool approved);
  // The same with any of the user's answers.
  void AnswerAlert(std::string_view alertId, AlertAnswer answer);
  // The user answered yes or no from the alert's desktop notification:
  // the page hears the alert closed as "notification-allowed" or
  // "notification-blocked". An unknown identifier,
  // or an alert already answered, is dropped.
  void AnswerFromNotification(std::string_view alertId, bool approved);
  // The program is quitting: every waiting call and every later alert is
  // rejected, so no relay task waits for a page that is gone.
  void Close();
  // Posts the notification and requests attention on the caller's task.
  void SendMacOSNotification(std::string_view title, std::string_view subtitle, std::string_view message);
  // Posts a notification from a task of its own: the caller never waits
  // on the desktop.
  void NotifyInBackground(std::string title, std::string message);
  // The same through any notifier (the desktop's own, before or without
  // the alerts).
  static void NotifyInBackground(std::shared_ptr<Notifier> notifier, std::string title, std::string message);

  // The time answer limits are measured on.
  RaisedAlert::Clock::time_point Now() const { return now_(); }

  // The identifiers pending now.
  std::vector<std::string> PendingAlerts() const;
  // The call a pending alert asks about; none once it is answered.
  std::optional<AlertCall> PendingCall(std::string_view alertId) const;

 private:
  std::shared_ptr<Notifier> notifier() const;
  // Caller holds mu_. An identifier no pending alert uses.
  std::string freshId() KES_REQUIRES(mu_);

  struct PendingAlert {
    std::shared_ptr<RaisedAlert> alert;
    EventSink* sink = nullptr;  // the page that shows it
    std::optional<RaisedAlert::Clock::time_point> deadline;
    std::uint64_t connectionKey = 0;
    std::optional<JSONRPCID> requestId;
    std::string toolId, methodName;
    json::Value arguments;  // the call's, for an answer that makes a rule of them
  };
  // Ends the pending alerts `pick` chooses with `answer`, and tells their
  // pages they closed (the page did not answer them).
  void closeWhere(const std::function<bool(const PendingAlert&)>& pick, AlertAnswer answer);
  // Takes the alert out of the pending ones once it is answered.
  void forgetWhenAnswered(const std::string& id, const std::shared_ptr<RaisedAlert>& alert);
  // The task that ends alerts at their deadline.
  void watchDeadlines();

  const IdSource ids_;
  const ClockSource now_;

  // Held only for map updates, never while a call waits, an alert is
  // answered or the page or notifier is called; taken before no other lock.
  mutable Mutex mu_;
  std::map<std::string, PendingAlert, std::less<>> pending_ KES_GUARDED_BY(mu_);
  std::shared_ptr<Notifier> notifier_ KES_GUARDED_BY(mu_);
  bool closed_ KES_GUARDED_BY(mu_) = false;
  bool stopping_ KES_GUARDED_BY(mu_) = false;  // the watcher ends
  std::optional<std::chrono::milliseconds> answerTimeout_ KES_GUARDED_BY(mu_);
  std::condition_variable deadlinesChanged_;  // with mu_
  std::thread watcher_;                       // last: started once the rest exists
};

}  // namespace kes
