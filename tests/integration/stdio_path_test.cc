// The whole stdio path with real MCP software at both ends: the official
// SDK client starts the built program in stdio client mode, which reaches an
// in-process gateway, whose bridge starts the reference "everything" server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "activity/activity.h"
#include "base/json.h"
#include "e2e_support.h"
#include "base/strings.h"
#include "gateway/server.h"
#include "gateway/sessions.h"


namespace kes::gateway {
namespace {

using namespace ::kes::e2e;

using namespace std::chrono_literals;

const std::string kTool = "kestrune-everything-qhzkw";

// Knows one tool and counts its open connections.
class OneToolCore : public GatewayInterface {
 public:
  explicit OneToolCore(MCPServer server) : server_(std::move(server)) {}
  Result<std::string> FilterMCPMessage(std::string_view, const JSONRPCMessage&, bool, std::string_view) override {
    return std::string();
  }
  activity::LogLevel GetToolLogging(std::string_view) override { return activity::LogLevelNone; }
  void OnClosedConnection(std::string_view, const std::shared_ptr<io::Conn>&) override {
    std::lock_guard lock(mu_);
    --open_;
    cv_.notify_all();
  }
  void OnNewConnection(std::string_view, const std::shared_ptr<io::Conn>&) override {
    std::lock_guard lock(mu_);
    ++open_;
    ++opened_;
    cv_.notify_all();
  }
  ServerInfo ToolIdToServerInfo(std::string_view toolId, const std::shared_ptr<io::Conn>&) override {
    if (toolId != kTool) return {};
    return ServerInfo{server_, false};
  }
  // Waits until every connection that was opened has closed again.
  bool WaitAllClosed() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return opened_ > 0 && open_ == 0; });
  }

 private:
  const MCPServer server_;
  std::mutex mu_;
  std::condition_variable cv_;
  int open_ = 0;
  int opened_ = 0;
};


pid_t startedPid() {
  static const std::regex re(R"(^Started MCP Server tool: node, args=\[.*\], PID=(\d+)$)");
  for (const auto& e : activity::Queue().Drain()) {
    std::smatch m;
    if (std::regex_match(e.Data, m, re)) return std::stoi(m[1]);
  }
  return 0;
}

TEST(StdioPathTest, OfficialClientReachesReferenceServerThroughGateway) {
  if (!onPath("node")) GTEST_SKIP() << "node is not installed";
  if (::access(kEverything.c_str(), R_OK) != 0) GTEST_SKIP() << "run npm ci in tests/e2e first (scripts/setup.sh)";
  ASSERT_EQ(::access(kProgram.c_str(), X_OK), 0) << "build the kestrune target first";

  (void)activity::Queue().Drain();
  OneToolCore core(MCPServer{.Command = "node", .Args = {kEverything, "stdio"}});
  SessionTable table;
  GatewayOptions options;
  options.sessions = &table;
  Gateway gateway(&core, DefaultHandlers(), options);
  ASSERT_TRUE(gateway.Listen("0").has_value());
  std::thread loop([&] { gateway.Run(); });

  auto output = runToEnd({"node", kE2E + "/mcp_client.mjs", kEchoSteps, kProgram,
                          "localhost:" + std::to_string(gateway.Port()), kTool});
  expectEchoed(output);
  ASSERT_TRUE(output.has_value());
  auto doc = json::Parse(*output);
  ASSERT_TRUE(doc.has_value()) << *output;
  const json::Value* server = doc->find("serverVersion");
  EXPECT_TRUE(server && server->find("name")) << *output;

  // The client has gone: the connection ends and its server process with it.
  ASSERT_TRUE(core.WaitAllClosed());
  EXPECT_EQ(gateway.ConnectionCount(), 0u);
  pid_t pid = startedPid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "server process " << pid << " still exists";

  gateway.Shutdown();
  loop.join();
}

}  // namespace
}  // namespace kes::gateway
