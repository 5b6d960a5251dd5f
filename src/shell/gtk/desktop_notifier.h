// Desktop notifications over the session bus's org.freedesktop.Notifications
// service, and the window's urgency for the attention request.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "core/notifier.h"

namespace kes::shell::gtk {

class DesktopNotifier final : public Notifier {
 public:
  struct Hooks {
    // The user clicked one of our notifications (on the UI task).
    std::function<void()> clicked;
    // From any task.
    std::function<void()> attention;
    // The user chose Allow (true) or Block on an alert's notification (on
    // the UI task).
    std::function<void(const std::string& alertId, bool allow)> answered;
  };
  // Connects to the session bus; call on the UI task so clicks arrive
  // there. Without a bus, notifications are skipped.
  explicit DesktopNotifier(Hooks hooks, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~DesktopNotifier() override;

  // Waits at most the time-out for the notification service.
  void Notify(std::string_view title, std::string_view subtitle, std::string_view message) override;
  // With "Allow" and "Block" actions beside the click.
  void NotifyAlert(std::string_view alertId, std::string_view title, std::string_view subtitle,
                   std::string_view message) override;
  // Asks the service to close it without waiting for the answer.
  void CloseAlert(std::string_view alertId) override;
  void RequestAttention() override;

 private:
  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                       gpointer self);

  // Posts and returns the service's identifier (0 when it failed).
  guint32 post(std::string_view title, std::string_view subtitle, std::string_view message, bool withAnswers);

  const Hooks hooks_;
  const std::chrono::milliseconds timeout_;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  // Notifications waiting for the service; a service that hangs holds at
  // most this many tasks.
  std::atomic<int> inFlight_{0};
  Mutex mu_;  // guards posted_ and alerts_
  std::set<guint32> posted_ KES_GUARDED_BY(mu_);
  std::map<guint32, std::string> alerts_ KES_GUARDED_BY(mu_);  // notification -> the alert it asks about
};

}  // namespace kes::shell::gtk
