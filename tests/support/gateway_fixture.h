// The core's parts (CoreFixture) with a real gateway in the same process:
// the gateway interface over the core, the gateway on a port of loopback the
// system chose, written to the settings as the gateway's port, and the
// operations, whose tool stops end the gateway's servers. Tests drive it as
// the page would and reach it as client applications do.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/mutex.h"
#include "clientfiles/paths.h"
#include "core/operations.h"
#include "core/routing.h"
#include "core_fixture.h"
#include "gateway/http/sessions.h"
#include "gateway/server.h"

namespace kes::testing {

class GatewayFixture : public CoreFixture {
 protected:
  void TearDown() override {
    ops_.reset();
    if (gateway_) gateway_->Shutdown();
    if (loop_.joinable()) loop_.join();
    gateway_.reset();
    SetHomeDirForTesting(std::nullopt);
    TearDownCore();
  }

  // SetUpCore, with the home folder as the one the client files are found in.
  void SetUpCoreAtHome(std::string_view name, std::string_view homeBelow = "") {
    SetUpCore(name, homeBelow);
    SetHomeDirForTesting(home_);
  }

  // Starts the gateway; rewritten client entries name `program`.
  void StartGateway(const std::string& program) {
    core_->SetExecutablePath(program);
    intr_ = std::make_unique<GWManagementInterface>(*core_, alerts_);
    gateway::GatewayOptions options;
    options.sessions = &sessions_;
    gateway_ = std::make_unique<gateway::Gateway>(intr_.get(), gateway::DefaultHandlers(), options);
    ASSERT_TRUE(gateway_->Listen("0").has_value());
    loop_ = std::thread([this] { gateway_->Run(); });
    {
      MutexLock lock(store_->Mutex());
      store_->Config().Port = std::to_string(gateway_->Port());
    }
    ops_ = std::make_unique<Operations>(*core_, [this](const std::string& id) { gateway_->StopServer(id); });
  }

  // The identifier of the tool named `name`, "" when there is none.
  std::string toolIdOf(const std::string& name) {
    MutexLock lock(store_->Mutex());
    for (const auto& [id, tool] : store_->Tools()) {
      if (tool->Name == name) return id;
    }
    return "";
  }

  std::unique_ptr<GWManagementInterface> intr_;
  gateway::SessionTable sessions_;
  std::unique_ptr<gateway::Gateway> gateway_;
  std::thread loop_;
  std::unique_ptr<Operations> ops_;
};

}  // namespace kes::testing
