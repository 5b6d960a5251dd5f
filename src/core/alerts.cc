#include "core/alerts.h"

#include <fmt/format.h>

#include <set>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/mutex.h"
#include "clientfiles/tool_id.h"

namespace kes {
namespace {

constexpr std::string_view kNotificationTitle = "Kestrune";

// The page's word for why an alert closed without its answer.
std::string_view closedReason(AlertAnswer answer) {
  switch (answer) {
    case AlertAnswer::kTimedOut: return "timeout";
    case AlertAnswer::kCancelled: return "cancelled";
    case AlertAnswer::kClientGone: return "disconnected";
    case AlertAnswer::kCoveredApproved:
    case AlertAnswer::kCoveredRefused: return "answered";
    default: break;
  }
  return "";
}

}  // namespace

bool Approves(AlertAnswer answer) {
  switch (answer) {
    case AlertAnswer::kApproved:
    case AlertAnswer::kApprovedForSession:
    case AlertAnswer::kApprovedToolForSession:
    case AlertAnswer::kAlwaysAllowed:
    case AlertAnswer::kAlwaysAllowedTool:
    case AlertAnswer::kCoveredApproved: return true;
    default: return false;
  }
}

std::optional<AlertAnswer> AlertAnswerFromName(std::string_view name) {
  if (name == "yes") return AlertAnswer::kApproved;
  if (name == "no") return AlertAnswer::kRejected;
  if (name == "session") return AlertAnswer::kApprovedForSession;
  if (name == "tool-session") return AlertAnswer::kApprovedToolForSession;
  if (name == "always") return AlertAnswer::kAlwaysAllowed;
  if (name == "block") return AlertAnswer::kAlwaysBlocked;
  if (name == "tool-always") return AlertAnswer::kAlwaysAllowedTool;
  return std::nullopt;
}

SecurityAlerts::SecurityAlerts(IdSource ids, ClockSource now)
    : ids_(ids ? std::move(ids) : IdSource([] { return GenerateUUID(kAlertIdLetters); })),
      now_(now ? std::move(now) : ClockSource([] { return RaisedAlert::Clock::now(); })),
      notifier_(std::make_shared<Notifier>()),
      watcher_([this] { watchDeadlines(); }) {}

SecurityAlerts::~SecurityAlerts() {
  Close();
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  deadlinesChanged_.notify_all();
  watcher_.join();
}

void SecurityAlerts::watchDeadlines() {
  MutexLock lock(mu_);
  while (!stopping_) {
    std::optional<RaisedAlert::Clock::time_point> earliest;
    for (const auto& [id, entry] : pending_) {
      if (entry.deadline && (!earliest || *entry.deadline < *earliest)) earliest = entry.deadline;
    }
    if (!earliest) {
      deadlinesChanged_.wait(lock.native());
      continue;
    }
    const auto left = *earliest - now_();
    if (left > RaisedAlert::Clock::duration::zero()) {
      // Measured on the injected clock; a clock that does not move (a
      // test's) waits again, and its test expires alerts itself.
      deadlinesChanged_.wait_for(lock.native(), left);
      continue;
    }
    lock.unlock();
    ExpireDue(now_());
    lock.lock();
  }
}

void SecurityAlerts::SetNotifier(std::shared_ptr<Notifier> notifier) {
  MutexLock lock(mu_);
  notifier_ = notifier ? std::move(notifier) : std::make_shared<Notifier>();
}

std::shared_ptr<Notifier> SecurityAlerts::notifier() const {
  MutexLock lock(mu_);
  return notifier_;
}

std::string SecurityAlerts::freshId() {
  // Two waiting calls must never share a slot: one answer would otherwise
  // release the wrong call.
  for (;;) {
    std::string id = ids_();
    if (!pending_.contains(id)) return id;
  }
}

AlertAnswer RaisedAlert::wait() {
  MutexLock lock(mu_);
  if (deadline_) {
    if (!finished_.wait_until(lock.native(), *deadline_, [&]() KES_REQUIRES(mu_) { return done_; })) {
      lock.unlock();
      settle(AlertAnswer::kTimedOut);  // an answer that came first still wins
      lock.lock();
    }
  }
  finished_.wait(lock.native(), [&]() KES_REQUIRES(mu_) { return done_; });
  return *answer_;
}

void RaisedAlert::onAnswer(Done done) {
  {
    MutexLock lock(mu_);
    if (!answer_) {
      subscribers_.push_back(std::move(done));
      return;
    }
  }
  // Answered already: settle() has taken the list, so this one runs here.
  done(*answer());
}

std::optional<AlertAnswer> RaisedAlert::answer() const {
  MutexLock lock(mu_);
  return answer_;
}

bool RaisedAlert::settle(AlertAnswer answer, const std::function<void()>& won) {
  std::vector<Done> subscribers;
  {
    MutexLock lock(mu_);
    if (answer_) return false;
    answer_ = answer;
    subscribers.swap(subscribers_);
  }
  if (won) won();
  // Subscribers run before any waiter wakes, so what they record (the
  // security event) is there when the held call goes on.
  for (auto& done : subscribers) done(answer);
  MutexLock lock(mu_);
  done_ = true;
  finished_.notify_all();
  return true;
}

bool SecurityAlerts::SecurityAlert(EventSink* sink, std::string_view title, std::string_view details,
                                   std::string_view appName, std::string_view methodName) {
  return Approves(Raise(sink, title, details, appName, methodName)->wait());
}

void SecurityAlerts::SetAnswerTimeout(std::optional<std::chrono::milliseconds> timeout) {
  MutexLock lock(mu_);
  answerTimeout_ = timeout;
}

std::shared_ptr<RaisedAlert> SecurityAlerts::Raise(EventSink* sink, std::string_view title, std::string_view details,
                                                   std::string_view appName, std::string_view methodName,
                                                   const AlertSubject& subject) {
  std::optional<std::chrono::milliseconds> timeout;
  {
    MutexLock lock(mu_);
    timeout = answerTimeout_;
  }
  std::optional<RaisedAlert::Clock::time_point> deadline;
  if (timeout) deadline = now_() + *timeout;
  return Raise(sink, title, details, appName, methodName, deadline, subject);
}

std::shared_ptr<RaisedAlert> SecurityAlerts::Raise(EventSink* sink, std::string_view title, std::string_view details,
                                                   std::string_view appName, std::string_view methodName,
                                                   std::optional<RaisedAlert::Clock::time_point> deadline,
                                                   const AlertSubject& subject) {
  // The details quote the call's arguments, which may hold secrets: the
  // diagnostic log gets their size only.
  log::Info("[SecurityAlert] Called for tool:",
            {{"title", title}, {"methodName", methodName}, {"detailsSize", details.size()}});
  // The deadline is kept with the pending alert and kept by this object's
  // watcher (which a held call on the event loop needs: nobody waits there).
  auto alert = std::make_shared<RaisedAlert>();
  if (sink == nullptr || !sink->CanAnswer()) {
    log::Error("[SecurityAlert] No page to ask, rejecting the call", {{"methodName", methodName}});
    alert->settle(AlertAnswer::kNoPage);
    return alert;
  }

  std::string id;
  {
    MutexLock lock(mu_);
    if (closed_) {
      log::Error("[SecurityAlert] The application is quitting, rejecting the call", {{"methodName", methodName}});
      alert->settle(AlertAnswer::kQuitting);
      return alert;
    }
    id = freshId();
    pending_[id] = PendingAlert{alert,
                                sink,
                                deadline,
                                subject.ConnectionKey,
                                subject.RequestId,
                                subject.ToolId,
                                std::string(methodName),
                                subject.Arguments};
  }
  if (deadline) deadlinesChanged_.notify_all();
  forgetWhenAnswered(id, alert);

  sink->Emit(kSecurityAlertEvent, EncodeSecurityAlertPayload(
                                      {id, std::string(title), std::string(details), std::string(appName),
                                       subject.ToolName, std::string(methodName), subject.Arguments, subject.Review}));

  // Posting a notification can block for a long time on some desktops; the
  // alert neither waits for it nor cares whether it worked.
  // Whichever way the alert ends, its notification goes with it; one that
  // ended while the notification was being posted is closed once posted.
  auto shown = notifier();
  alert->onAnswer([shown, id](AlertAnswer) { shown->CloseAlert(id); });
  std::thread([notifier = shown, id, weak = std::weak_ptr<RaisedAlert>(alert),
               text = fmt::format("{} is calling {} - Approve or reject in the app.", appName, methodName)] {
    notifier->NotifyAlert(id, kNotificationTitle, kSecurityAlertTitle, text);
    auto alert = weak.lock();
    if (!alert || alert->answer()) notifier->CloseAlert(id);
    notifier->RequestAttention();
  }).detach();
  return alert;
}

void SecurityAlerts::forgetWhenAnswered(const std::string& id, const std::shared_ptr<RaisedAlert>& alert) {
  // The first subscriber: the identifier is free again before the held
  // call goes on. Weak, so the map and the alert do not keep each other.
  std::weak_ptr<RaisedAlert> weak = alert;
  alert->onAnswer([this, id, weak](AlertAnswer) {
    MutexLock lock(mu_);
    auto it = pending_.find(id);
    if (it != pending_.end() && it->second.alert == weak.lock()) pending_.erase(it);
  });
}

void SecurityAlerts::closeWhere(const std::function<bool(const PendingAlert&)>& pick, AlertAnswer answer) {
  std::vector<std::pair<std::string, PendingAlert>> chosen;
  {
    MutexLock lock(mu_);
    for (const auto& [id, entry] : pending_) {
      if (pick(entry)) chosen.emplace_back(id, entry);
    }
  }
  for (auto& [id, entry] : chosen) {
    // An answer that came first wins, and the page already took it away.
    // The page hears of the close before the held call goes on (whose
    // task may end what the sink belongs to).
    entry.alert->settle(answer, [&id, &entry, answer] {
      log::Info("[SecurityAlert] Closed without an answer", {{"alertId", id}, {"reason", closedReason(answer)}});
      if (entry.sink != nullptr)
        entry.sink->Emit(kSecurityAlertClosedEvent,
                         EncodeSecurityAlertClosedPayload({id, std::string(closedReason(answer))}));
    });
  }
}

void SecurityAlerts::DecideCoveredBy(std::string_view toolId,
                                     const std::function<std::optional<bool>(const AlertCall&)>& decide) {
  if (toolId.empty()) return;
  std::vector<std::pair<std::string, PendingAlert>> candidates;
  {
    MutexLock lock(mu_);
    for (const auto& [id, entry] : pending_)
      if (entry.toolId == toolId) candidates.emplace_back(id, entry);
  }
  // Decided without the alerts lock: a rule may look at the file system.
  std::set<const RaisedAlert*> approved, refused;
  for (const auto& [id, entry] : candidates) {
    if (auto d = decide(AlertCall{entry.toolId, entry.methodName, entry.arguments}))
      (*d ? approved : refused).insert(entry.alert.get());
  }
  for (auto [chosen, answer] :
       {std::pair{&approved, AlertAnswer::kCoveredApproved}, {&refused, AlertAnswer::kCoveredRefused}}) {
    if (chosen->empty()) continue;
    closeWhere([chosen](const PendingAlert& e) { return chosen->contains(e.alert.get()); }, answer);
  }
}

void SecurityAlerts::ExpireDue(RaisedAlert::Clock::time_point now) {
  closeWhere([now](const PendingAlert& entry) { return entry.deadline && *entry.deadline <= now; },
             AlertAnswer::kTimedOut);
}

void SecurityAlerts::CancelRequest(std::uint64_t connectionKey, const JSONRPCID& requestId) {
  if (connectionKey == 0) return;
  closeWhere(
      [&](const PendingAlert& entry) {
        return entry.connectionKey == connectionKey && entry.requestId && *entry.requestId == requestId;
      },
      AlertAnswer::kCancelled);
}

void SecurityAlerts::DecideCovered(std::uint64_t connectionKey, std::string_view toolId,
                                   std::optional<std::string_view> methodName, bool approved) {
  if (toolId.empty()) return;
  closeWhere(
      [&](const PendingAlert& entry) {
        if (connectionKey != 0 && entry.connectionKey != connectionKey) return false;
        return entry.toolId == toolId && (!methodName || entry.methodName == *methodName);
      },
      approved ? AlertAnswer::kCoveredApproved : AlertAnswer::kCoveredRefused);
}

void SecurityAlerts::ClientGone(std::uint64_t connectionKey) {
  if (connectionKey == 0) return;
  closeWhere([&](const PendingAlert& entry) { return entry.connectionKey == connectionKey; }, AlertAnswer::kClientGone);
}

void SecurityAlerts::SecurityAlertResponse(std::string_view alertId, bool approved) {
  log::Info("[SecurityAlertResponse] Called with alertId:", {{"alertId", alertId}, {"approved", approved}});
  AnswerAlert(alertId, approved ? AlertAnswer::kApproved : AlertAnswer::kRejected);
}

void SecurityAlerts::AnswerAlert(std::string_view alertId, AlertAnswer answer) {
  std::shared_ptr<RaisedAlert> alert;
  {
    MutexLock lock(mu_);
    auto it = pending_.find(alertId);
    if (it == pending_.end()) return;
    alert = it->second.alert;
  }
  // The first answer counts, even one given before anybody waits; a second
  // is dropped. Subscribers run on this task and never block it.
  alert->settle(answer);
}

void SecurityAlerts::AnswerFromNotification(std::string_view alertId, bool approved) {
  PendingAlert entry;
  {
    MutexLock lock(mu_);
    auto it = pending_.find(alertId);
    if (it == pending_.end()) return;
    entry = it->second;
  }
  const std::string id(alertId);
  // The page did not give this answer, so it must hear that the alert is
  // gone, before the held call goes on.
  entry.alert->settle(approved ? AlertAnswer::kApproved : AlertAnswer::kRejected, [&id, &entry, approved] {
    log::Info("[SecurityAlert] Answered from the notification", {{"alertId", id}, {"approved", approved}});
    if (entry.sink != nullptr)
      entry.sink->Emit(
          kSecurityAlertClosedEvent,
          EncodeSecurityAlertClosedPayload({id, approved ? "notification-allowed" : "notification-blocked"}));
  });
}

void SecurityAlerts::Close() {
  std::vector<std::shared_ptr<RaisedAlert>> left;
  {
    MutexLock lock(mu_);
    closed_ = true;
    for (const auto& [id, entry] : pending_) left.push_back(entry.alert);
  }
  // Settled outside the lock: the first subscriber takes the alert out of
  // the pending ones under it.
  for (auto& alert : left) alert->settle(AlertAnswer::kQuitting);
}

void SecurityAlerts::SendMacOSNotification(std::string_view title, std::string_view subtitle,
                                           std::string_view message) {
  auto n = notifier();
  n->Notify(title, subtitle, message);
  n->RequestAttention();
}

void SecurityAlerts::NotifyInBackground(std::string title, std::string message) {
  NotifyInBackground(notifier(), std::move(title), std::move(message));
}

void SecurityAlerts::NotifyInBackground(std::shared_ptr<Notifier> n, std::string title, std::string message) {
  if (!n) return;
  std::thread([n = std::move(n), title = std::move(title), message = std::move(message)] {
    n->Notify(kNotificationTitle, title, message);
  }).detach();
}

std::optional<AlertCall> SecurityAlerts::PendingCall(std::string_view alertId) const {
  MutexLock lock(mu_);
  auto it = pending_.find(alertId);
  if (it == pending_.end()) return std::nullopt;
  return AlertCall{it->second.toolId, it->second.methodName, it->second.arguments};
}

std::vector<std::string> SecurityAlerts::PendingAlerts() const {
  MutexLock lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, slot] : pending_) ids.push_back(id);
  return ids;
}

}  // namespace kes
