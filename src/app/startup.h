// The start-up steps the desktop runs on its gateway's task: the executable
// path, the settings, then the gateway's accept loop.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "cloud/account.h"
#include "core/alerts.h"
#include "core/page_events.h"
#include "core/routing.h"
#include "gateway/gateway_interface.h"
#include "gateway/server.h"
#include "shell/app.h"
#include "shell/shell_host.h"

namespace kes::app {

// How long quitting waits for the gateway's connections to end: a stdio
// server that does not exit at the end of its input is signalled within it.
inline constexpr std::chrono::seconds kQuitLimit{10};

// The management core as start-up drives it.
class ManagementCore {
 public:
  virtual ~ManagementCore() = default;
  // Records the executable's own path (empty when it cannot be found).
  virtual void InitManagement() = 0;
  // Keeps the shell context and loads the settings.
  virtual void InitHandlers() = 0;
  // Hands the core's token store to the cloud account.
  virtual void InstallTokenStore() = 0;
  // The gateway port of the loaded settings.
  virtual std::string Port() = 0;
  virtual gateway::GatewayInterface* Interface() = 0;
  // Waits until the settings saves handed to the writer are on disk, so
  // what the relays learned last is not lost when the program ends.
  virtual void FinishSaves() {}
};

// A gateway interface that knows no tools: every connection gets the
// not-found answer.
class NoToolsInterface final : public gateway::GatewayInterface {
 public:
  Result<kes::gateway::Decision> FilterMCPMessage(std::string_view, const JSONRPCMessage&, bool,
                                                  std::string_view) override {
    return kes::gateway::Decision(kes::gateway::Forward{});
  }
  activity::LogLevel GetToolLogging(std::string_view) override { return activity::LogLevelNone; }
  void OnClosedConnection(std::string_view, const std::shared_ptr<io::Conn>&) override {}
  void OnNewConnection(std::string_view, const std::shared_ptr<io::Conn>&) override {}
  gateway::ServerInfo ToolIdToServerInfo(std::string_view, const std::shared_ptr<io::Conn>&) override { return {}; }
};

// The real management core: the executable path, the settings and the
// gateway interface of a kes::Management.
class RealManagementCore final : public ManagementCore {
 public:
  // sink: where page events go; nullptr until a desktop shell provides one.
  // programPath: the program rewritten stdio entries launch; "" is this
  // executable. cloud: the account the token store goes to, or nullptr.
  RealManagementCore(Management& core, SecurityAlerts& alerts, EventSink* sink = nullptr, std::string programPath = {},
                     cloud::CloudAccount* cloud = nullptr)
      : core_(core), sink_(sink), programPath_(std::move(programPath)), cloud_(cloud), intr_(core, alerts) {}
  void InitManagement() override;
  void InitHandlers() override { core_.InitHandlers(sink_); }
  void InstallTokenStore() override;
  std::string Port() override;
  gateway::GatewayInterface* Interface() override { return &intr_; }
  void FinishSaves() override;

 private:
  Management& core_;
  EventSink* const sink_;
  const std::string programPath_;
  cloud::CloudAccount* const cloud_;
  GWManagementInterface intr_;
};

// The start-up steps before the gateway: keeps the shell context in the
// binding object (app may be nullptr), records the executable path, loads
// the settings and installs the token store.
void PrepareCore(ManagementCore& core, shell::App* app = nullptr, shell::ShellHost* host = nullptr);

// The gateway (built over core.Interface()) listens on the settings' port
// and accepts until it is shut down. Returns at once when the listener could
// not be opened.
void RunGateway(ManagementCore& core, gateway::Gateway& gateway);

}  // namespace kes::app
