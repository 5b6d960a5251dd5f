// Streamable-HTTP tools/call through the gateway against the same client
// talking to a small local MCP-like echo server directly: requests per
// second and p50/p99 latency at 1 and 8 concurrent keep-alive clients, and
// the time to the first SSE event of a fresh event stream.
#include <benchmark/benchmark.h>

// GCC 12 at -O3 reports a false stringop-overflow inside shared_ptr's
// release when an error value of a Result<std::string> is destroyed.
#pragma GCC diagnostic ignored "-Wstringop-overflow"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/http/sessions.h"
#include "gateway/server.h"
#include "platform/net.h"
#include "protocol/http_reader.h"

namespace kes::gateway {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kTool = "kestrune-echo-bench";

// Answers every POST with a JSON-RPC result (with serverInfo, so the
// gateway's probe succeeds and is cached) and every GET with an event
// stream whose first event is written at once.
class EchoServer {
 public:
  EchoServer() {
    listener_ = std::move(*net::Listen("127.0.0.1:0"));
    loop_ = std::thread([this] {
      for (;;) {
        auto conn = listener_->Accept();
        if (!conn) return;
        std::lock_guard lock(mu_);
        conns_.push_back(*conn);
        threads_.emplace_back([c = *conn] { serve(c); });
      }
    });
  }
  ~EchoServer() {
    listener_->Close();
    loop_.join();
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) (void)c->Close();
    }
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return listener_->Port(); }

 private:
  static void serve(std::shared_ptr<net::TcpConn> c) {
    io::BufferedReader r(c);
    http::DecoderOptions options;
    options.kind = http::MessageKind::kRequest;
    http::MessageReader requests(r, options);
    for (;;) {
      auto head = requests.ReadHead();
      std::string body;
      if (!head || !requests.ReadBody(&body)) return;
      if (head->method == "GET") {
        std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
        out +=
            http::EncodeChunk("event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n");
        if (!c->Write(out.data(), out.size())) return;
        continue;
      }
      size_t idAt = body.find("\"id\":");
      std::string id =
          idAt == std::string::npos ? "0" : body.substr(idAt + 5, body.find_first_of(",}", idAt) - idAt - 5);
      std::string result =
          R"({"jsonrpc":"2.0","id":)" + id +
          R"(,"result":{"serverInfo":{"name":"echo","version":"1"},"content":[{"type":"text","text":"Echo: hi"}]}})";
      std::string out =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nMcp-Session-Id: bench\r\nContent-Length: " +
          std::to_string(result.size()) + "\r\n\r\n" + result;
      if (!c->Write(out.data(), out.size())) return;
    }
  }

  std::unique_ptr<net::Listener> listener_;
  std::thread loop_;
  std::mutex mu_;
  std::vector<std::shared_ptr<net::TcpConn>> conns_;
  std::vector<std::thread> threads_;
};

class EchoCore : public GatewayInterface {
 public:
  explicit EchoCore(std::string url) : url_(std::move(url)) {}
  Result<kes::gateway::Decision> FilterMCPMessage(std::string_view, const JSONRPCMessage&, bool,
                                                  std::string_view) override {
    return kes::gateway::Decision(kes::gateway::Forward{});
  }
  activity::LogLevel GetToolLogging(std::string_view) override { return activity::LogLevelNone; }
  void OnClosedConnection(std::string_view, const std::shared_ptr<io::Conn>&) override {}
  void OnNewConnection(std::string_view, const std::shared_ptr<io::Conn>&) override {}
  ServerInfo ToolIdToServerInfo(std::string_view, const std::shared_ptr<io::Conn>&) override {
    return ServerInfo{MCPServer{.URL = url_}, false};
  }

 private:
  std::string url_;
};

struct Setup {
  EchoServer echo;
  EchoCore core{"http://127.0.0.1:" + std::to_string(echo.port()) + "/mcp"};
  SessionTable table;
  std::unique_ptr<Gateway> gateway;
  std::thread loop;
  Setup() {
    GatewayOptions options;
    options.sessions = &table;
    gateway = std::make_unique<Gateway>(&core, DefaultHandlers(), options);
    (void)gateway->Listen("0");
    loop = std::thread([this] { gateway->Run(); });
  }
  ~Setup() {
    gateway->Shutdown();
    loop.join();
  }
  uint16_t port(bool viaGateway) const { return viaGateway ? gateway->Port() : echo.port(); }
};

Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

// Reads one answer with its body.
bool readAnswer(io::BufferedReader& r) {
  http::MessageReader answer(r, http::DecoderOptions{});
  std::string body;
  return answer.ReadHead() && answer.ReadBody(&body);
}

std::string toolsCall(uint16_t port, bool viaGateway, int id) {
  std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                     R"(,"method":"tools/call","params":{"name":"echo","arguments":{"message":"hi"}}})";
  std::string path = viaGateway ? "/" + kTool + "/mcp" : "/mcp";
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
         "Mcp-Session-Id: bench\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// state.range(0): 0 direct, 1 through the gateway; range(1): clients.
void BM_ToolsCall(benchmark::State& state) {
  const bool viaGateway = state.range(0) == 1;
  const int clients = static_cast<int>(state.range(1));
  constexpr int kPerClient = 2000;
  const uint16_t port = setup().port(viaGateway);
  std::vector<double> all;
  double seconds = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> lat(clients);
    std::atomic<bool> failed{false};
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        auto conn = net::Dial("127.0.0.1:" + std::to_string(port), 5s);
        if (!conn) {
          failed = true;
          return;
        }
        io::BufferedReader reader(*conn);
        for (int i = 0; i < kPerClient; ++i) {
          std::string req = toolsCall(port, viaGateway, i + 1);
          auto t0 = Clock::now();
          if (!(*conn)->Write(req.data(), req.size()) || !readAnswer(reader)) {
            failed = true;
            return;
          }
          lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        (void)(*conn)->Close();
      });
    }
    for (auto& t : threads) t.join();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (failed) state.SkipWithError("request failed");
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  }
  std::sort(all.begin(), all.end());
  if (all.empty()) return;
  state.counters["rps"] = static_cast<double>(all.size()) / seconds;
  state.counters["p50_us"] = all[all.size() / 2];
  state.counters["p99_us"] = all[all.size() * 99 / 100];
}
BENCHMARK(BM_ToolsCall)->ArgsProduct({{0, 1}, {1, 8}})->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Time from sending a GET on a fresh connection to the first event's end.
void BM_FirstSSEEvent(benchmark::State& state) {
  const bool viaGateway = state.range(0) == 1;
  const uint16_t port = setup().port(viaGateway);
  std::string path = viaGateway ? "/" + kTool + "/mcp" : "/mcp";
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nAccept: text/event-stream\r\nMcp-Session-Id: bench\r\n\r\n";
  for (auto _ : state) {
    auto conn = net::Dial("127.0.0.1:" + std::to_string(port), 5s);
    if (!conn || !(*conn)->Write(req.data(), req.size())) {
      state.SkipWithError("connect failed");
      return;
    }
    std::string got;
    char buf[4096];
    while (got.find("\n\n") == std::string::npos) {
      auto n = (*conn)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    (void)(*conn)->Close();
  }
}
BENCHMARK(BM_FirstSSEEvent)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kes::gateway

BENCHMARK_MAIN();
