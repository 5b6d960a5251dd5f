// The composition root: one object that builds every part of the desktop
// application in order and owns it. Destroying it is the clean shutdown:
// page calls end, waiting alerts are refused, the gateway's connections
// close (stdio servers end in their order), then the last settings save is
// waited for, and the parts are destroyed in reverse.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "app/startup.h"
#include "base/mutex.h"
#include "cloud/account.h"
#include "cloud/upstream_grants.h"
#include "core/alerts.h"
#include "core/client_file_watch.h"
#include "core/config.h"
#include "core/discovery.h"
#include "core/notifier.h"
#include "core/operations.h"
#include "core/routing.h"
#include "gateway/server.h"
#include "platform/files.h"
#include "platform/secret_store.h"
#include "securestore/encryption.h"
#include "shell/app.h"
#include "shell/router.h"
#include "shell/shell_host.h"

namespace kes::app {

// What the desktop is given from outside. Each module that is not part of
// the core (the window, the development host's events, the cloud account's
// provider and service) is one member here.
struct DesktopParts {
  // The folder that holds ".kestrune"; "" is $HOME at each use.
  std::string home;
  // The settings cipher; nullptr: one over the system secret store. Must
  // outlive the desktop.
  BlobCipher* cipher = nullptr;
  // The page's side: events and the file dialog; nullptr runs without a
  // page (asked calls are refused). Must outlive the desktop.
  shell::ShellHost* host = nullptr;
  // Desktop notifications; nullptr sends none.
  std::shared_ptr<Notifier> notifier;
  // The program rewritten stdio entries launch; "" is this executable.
  std::string programPath;
  // Where the packages' program would be (still checked to be root's
  // regular executable); "" is /usr/bin/kestrune.
  std::string installedProgram;
  shell::AppOptions appOptions;
  // The cloud account's provider, service and clock; by default the build's
  // with the environment's replacements.
  cloud::CloudOptions cloud;
  // Opens a remote tool's sign-in address; unset: the user's browser.
  cloud::upstream::Opener openBrowser;
};

class Desktop {
 public:
  explicit Desktop(DesktopParts parts = {});
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // The start-up steps on the caller's task: the executable path and the
  // settings. Only the first call does anything.
  void Prepare();
  // Start-up on the gateway's own task: Prepare, then the gateway's accept
  // loop. Only the first call does anything.
  void Start();
  // The shutdown the destructor does; only the first call does anything.
  void Stop();
  // An address of the program's scheme the system handed over. Sign-in
  // callbacks go to the cloud account on a task of their own; false when
  // the address is none (or came before start-up).
  bool HandleURL(const std::string& url);

  ConfigStore& Store() { return store_; }
  Management& Core() { return core_; }
  SecurityAlerts& Alerts() { return alerts_; }
  Operations& Ops() { return ops_; }
  // Watches the client files from Start until Stop.
  ClientFileWatcher& Watcher() { return watcher_; }
  shell::App& App() { return app_; }
  cloud::CloudAccount& Cloud() { return cloud_; }
  shell::Router& Router() { return router_; }
  gateway::Gateway& Gateway() { return gateway_; }
  // Whether Start has been called.
  bool Started();

 private:
  // Puts right at start what a killed run left (Discovery::Recover), told
  // in the log and the activity.
  void recoverAfterKill();
  // With runMu_ held; only the first call does anything.
  void takeInstanceLock() KES_REQUIRES(runMu_);
  DesktopParts parts_;
  std::unique_ptr<SecretStore> secrets_;  // set when no cipher was given
  std::unique_ptr<BlobCipher> cipher_;
  ConfigStore store_;
  Management core_;
  SecurityAlerts alerts_;
  Operations ops_;
  Discovery discovery_;
  ClientFileWatcher watcher_;
  cloud::CloudAccount cloud_;
  cloud::upstream::UpstreamGrants upstream_;
  shell::App app_;
  shell::Router router_;
  RealManagementCore steps_;
  gateway::Gateway gateway_;

  // Held from Prepare or Start on, so `kestrune --restore-all` does not
  // race us; written once, before recoverAfterKill reads it.
  std::unique_ptr<FileLock> instanceLock_;
  Mutex runMu_;  // guards the four fields below
  bool lockTried_ KES_GUARDED_BY(runMu_) = false;
  bool prepared_ KES_GUARDED_BY(runMu_) = false;
  bool started_ KES_GUARDED_BY(runMu_) = false;
  bool stopped_ KES_GUARDED_BY(runMu_) = false;
  std::thread gatewayTask_;
};

// How the main thread spends the program's life: it starts the desktop and
// returns, with the exit status, when the program is asked to end.
class RunLoop {
 public:
  virtual ~RunLoop() = default;
  virtual int Run(Desktop& desktop) = 0;
};

// Without a window: starts at once, then waits for SIGINT or SIGTERM.
class SignalRunLoop final : public RunLoop {
 public:
  // Blocks the end signals for every thread started later: construct it
  // before the Desktop, whose parts start threads of their own.
  SignalRunLoop();
  int Run(Desktop& desktop) override;
};

}  // namespace kes::app
