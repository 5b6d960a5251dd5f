#include "app/desktop.h"

#include <utility>

#include "app/restore_all.h"
#include "base/log.h"
#include "base/mutex.h"
#include "platform/desktop_os.h"

namespace kes::app {
namespace {

std::unique_ptr<SecretStore> systemStoreUnless(const BlobCipher* given) {
  return given == nullptr ? NewSystemSecretStore() : nullptr;
}

// A desktop given its own home keeps its login entry there too.
shell::AppOptions appOptionsFor(const DesktopParts& parts, cloud::CloudAccount* account,
                                cloud::upstream::UpstreamGrants* upstream) {
  shell::AppOptions options = parts.appOptions;
  options.cloud = account;
  options.upstream = upstream;
  if (options.autostartEntry.empty() && !parts.home.empty()) {
    options.autostartEntry = parts.home + "/.config/autostart/kestrune.desktop";
  }
  return options;
}

}  // namespace

Desktop::Desktop(DesktopParts parts)
    : parts_(std::move(parts)),
      secrets_(systemStoreUnless(parts_.cipher)),
      cipher_(secrets_ ? std::make_unique<BlobCipher>(*secrets_) : nullptr),
      store_(parts_.home, parts_.cipher != nullptr ? parts_.cipher : cipher_.get()),
      core_(store_),
      ops_(core_, [this](const std::string& toolId) { gateway_.StopServer(toolId); }),
      discovery_(core_, parts_.home),
      cloud_(core_, parts_.cloud),
      upstream_(
          store_, parts_.openBrowser ? parts_.openBrowser : [](const std::string& url) { return OpenInBrowser(url); },
          {},
          [notifier = parts_.notifier](std::string title, std::string text) {
            SecurityAlerts::NotifyInBackground(notifier, std::move(title), std::move(text));
          }),
      app_(ops_, discovery_, alerts_, appOptionsFor(parts_, &cloud_, &upstream_)),
      steps_(core_, alerts_, parts_.host, parts_.programPath, &cloud_),
      gateway_(steps_.Interface()) {
  if (parts_.notifier) alerts_.SetNotifier(parts_.notifier);
  core_.SetUpstreamAuthority(&upstream_);
  {
    MutexLock lock(store_.Mutex());
    store_.SetChangeNotice([notifier = parts_.notifier](std::string title, std::string text) {
      SecurityAlerts::NotifyInBackground(notifier, std::move(title), std::move(text));
    });
  }
  if (!parts_.installedProgram.empty()) core_.SetInstalledProgram(parts_.installedProgram, 0);
  shell::BindAppOperations(router_, app_);
}

Desktop::~Desktop() { Stop(); }

void Desktop::Start() {
  MutexLock lock(runMu_);
  if (started_ || stopped_) return;
  started_ = true;
  if (auto lock = TakeInstanceLock(parts_.home); !lock) {
    log::Warn("[Desktop] Settings lock not taken", {{"error", lock.error()}});
  } else if (*lock == nullptr) {
    log::Warn("[Desktop] Another process holds the settings lock");
  } else {
    instanceLock_ = std::move(*lock);
  }
  // Loading the settings may wait for the keyring: never on the caller's
  // (the UI's) task. A port in use ends the task after logging; the program
  // goes on without a gateway.
  gatewayTask_ = std::thread([this] {
    Prepare();
    RunGateway(steps_, gateway_);
  });
}

void Desktop::Prepare() {
  {
    MutexLock lock(runMu_);
    if (prepared_) return;
    prepared_ = true;
  }
  PrepareCore(steps_, &app_, parts_.host);
  // The installed program takes over the entries an older build or
  // install path wrote, so they outlive that folder.
  if (core_.RunsInstalled()) ops_.RepairProgramPaths();
}

bool Desktop::HandleURL(const std::string& url) {
  // Nothing is loaded to complete a sign-in with before start-up.
  if (!Started()) return false;
  return cloud_.HandleURLInBackground(url);
}

bool Desktop::Started() {
  MutexLock lock(runMu_);
  return started_;
}

void Desktop::Stop() {
  {
    MutexLock lock(runMu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // A sign-in to a remote tool waiting for the browser ends now, so the
  // page call that started it is not waited for.
  upstream_.Close();
  // Page calls may still come from the transports' own tasks.
  router_.Close();
  // A sign-in callback still on the network ends within its time limits.
  cloud_.Close();
  alerts_.Close();
  gateway_.Shutdown();
  if (!gateway_.WaitForConnections(kQuitLimit)) log::Warn("Connections still ending at exit");
  if (gatewayTask_.joinable()) gatewayTask_.join();
  ops_.WaitForStopTasks();
  steps_.FinishSaves();
}

SignalRunLoop::SignalRunLoop() { BlockEndSignals(); }

int SignalRunLoop::Run(Desktop& desktop) {
  desktop.Start();
  const int signal = WaitForEndSignal();
  log::Info("[app] Asked to end", {{"signal", signal}});
  return 0;
}

}  // namespace kes::app
