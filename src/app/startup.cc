#include "app/startup.h"

#include "base/log.h"
#include "base/mutex.h"

namespace kes::app {

void RealManagementCore::InitManagement() {
  core_.InitManagement();
  if (!programPath_.empty()) core_.SetExecutablePath(programPath_);
}

void RealManagementCore::InstallTokenStore() {
  if (cloud_ != nullptr) cloud_->SetTokenManager(std::make_shared<cloud::CoreTokenManager>(core_.Store()));
}

std::string RealManagementCore::Port() {
  MutexLock lock(core_.Store().Mutex());
  return core_.Store().Config().Port;
}

void RealManagementCore::FinishSaves() {
  auto saved = core_.Store().WaitForSaves();
  if (!saved) log::Error("Settings not saved before exit", {{"error", saved.error()}});
}

void PrepareCore(ManagementCore& core, shell::App* app, shell::ShellHost* host) {
  if (app != nullptr) app->SetContext(host);
  // The process-wide logger (standard error, INFO and up) needs no set-up.
  core.InitManagement();
  core.InitHandlers();
  core.InstallTokenStore();
}

void RunGateway(ManagementCore& core, gateway::Gateway& gateway) {
  if (!gateway.Start(core.Port())) return;
  gateway.Run();
}

}  // namespace kes::app
