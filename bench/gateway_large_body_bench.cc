// What large messages cost the gateway: four concurrent 60 MB requests, then
// one 60 MB answer, relayed between a client and a server that run in a
// child process, so the figures are the gateway's alone. Prints the
// gateway's resident memory before, at its peak and after each phase, and
// how long the client waited for the first byte of the large answer.
//
//   build/bench/gateway_large_body_bench [--mib N] [--clients N]
//
// A plain program (not Google Benchmark): one run is the measurement.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/proc_stats.h"
#include "gateway/http/sessions.h"
#include "gateway/server.h"
#include "platform/net.h"
#include "protocol/http_reader.h"

namespace kes::gateway {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using kes::bench::readLine;
using kes::bench::sendLine;
using kes::bench::statusMiB;

const std::string kTool = "kestrune-large-bench";

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// --- The child: server and clients ---------------------------------------

std::string answerTo(const std::string& body, size_t answerBytes) {
  size_t idAt = body.find("\"id\":");
  std::string id = idAt == std::string::npos ? "0" : body.substr(idAt + 5, body.find_first_of(",}", idAt) - idAt - 5);
  std::string text = body.find("\"big-answer\"") != std::string::npos ? std::string(answerBytes, 'a') : "ok";
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"serverInfo":{"name":"large","version":"1"},)" +
         R"("content":[{"type":"text","text":")" + text + R"("}]}})";
}

void serve(std::shared_ptr<net::TcpConn> c, size_t answerBytes) {
  io::BufferedReader r(c);
  http::DecoderOptions options;
  options.kind = http::MessageKind::kRequest;
  http::MessageReader requests(r, options);
  for (;;) {
    auto head = requests.ReadHead();
    std::string body;
    if (!head || !requests.ReadBody(&body)) return;
    if (head->method == "GET") {
      std::string out = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
      if (!c->Write(out.data(), out.size())) return;
      continue;
    }
    std::string result = answerTo(body, answerBytes);
    body = std::string();
    std::string out =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(result.size()) +
        "\r\n\r\n" + result;
    if (!c->Write(out.data(), out.size())) return;
  }
}

// Sends one tools/call and reads its answer; the seconds to the answer's
// first body byte and to its end, or negative on failure.
std::pair<double, double> call(uint16_t port, const std::string& message, int id) {
  auto conn = net::Dial("127.0.0.1:" + std::to_string(port), 10s);
  if (!conn) return {-1, -1};
  std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                     R"(,"method":"tools/call","params":{"name":"echo","arguments":{"message":")" + message + "\"}}}";
  std::string request = "POST /" + kTool + "/mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                        "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n";
  auto start = Clock::now();
  if (!(*conn)->Write(request.data(), request.size()) || !(*conn)->Write(body.data(), body.size())) return {-1, -1};
  body = std::string();
  io::BufferedReader reader(*conn);
  http::MessageReader answer(reader, http::DecoderOptions{});
  auto head = answer.ReadHead();
  if (!head || head->status != 200) return {-1, -1};
  double first = -1;
  for (;;) {
    auto event = answer.Next(nullptr);
    if (!event) return {-1, -1};
    if (*event == http::Event::kBody && first < 0) first = std::chrono::duration<double>(Clock::now() - start).count();
    if (*event == http::Event::kComplete) break;
  }
  (void)(*conn)->Close();
  return {first, std::chrono::duration<double>(Clock::now() - start).count()};
}

int runChild(int toParent, int fromParent, size_t bytes, int clients) {
  auto listener = net::Listen("127.0.0.1:0");
  if (!listener) return 1;
  std::vector<std::thread> served;
  std::thread accept([&] {
    for (;;) {
      auto conn = (*listener)->Accept();
      if (!conn) return;
      served.emplace_back([c = *conn, bytes] { serve(c, bytes); });
    }
  });
  sendLine(toParent, std::to_string((*listener)->Port()));
  uint16_t gatewayPort = static_cast<uint16_t>(std::stoi(readLine(fromParent)));

  std::vector<std::thread> senders;
  std::atomic<int> failed{0};
  for (int i = 0; i < clients; ++i) {
    senders.emplace_back([&, i] {
      if (call(gatewayPort, std::string(bytes, 'x'), i + 1).second < 0) ++failed;
    });
  }
  for (auto& t : senders) t.join();
  sendLine(toParent, "requests " + std::to_string(failed.load()));
  (void)readLine(fromParent);
  auto [first, total] = call(gatewayPort, "big-answer", 100);
  sendLine(toParent, "answer " + std::to_string(first) + " " + std::to_string(total));
  (void)readLine(fromParent);
  std::_Exit(0);
}

// --- The parent: the gateway -----------------------------------------------

class LargeCore : public GatewayInterface {
 public:
  explicit LargeCore(std::string url) : url_(std::move(url)) {}
  Result<Decision> FilterMCPMessage(std::string_view, const JSONRPCMessage&, bool, std::string_view) override {
    return Decision(Forward{});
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

void waitForConnections(Gateway& gateway) {
  auto end = Clock::now() + 30s;
  while (gateway.TaskCount() != 0 && Clock::now() < end) std::this_thread::sleep_for(20ms);
}

int run(size_t mib, int clients) {
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) return runChild(up[1], down[0], mib * 1024 * 1024, clients);
  const uint16_t serverPort = static_cast<uint16_t>(std::stoi(readLine(up[0])));
  LargeCore core("http://127.0.0.1:" + std::to_string(serverPort) + "/mcp");
  SessionTable table;
  GatewayOptions options;
  options.sessions = &table;
  Gateway gateway(&core, DefaultHandlers(), options);
  if (!gateway.Listen("0")) return 1;
  std::thread loop([&] { gateway.Run(); });

  std::printf("gateway resident at start: %.1f MiB\n", statusMiB("VmRSS"));
  resetPeak();
  const double before = statusMiB("VmRSS");
  sendLine(down[1], std::to_string(gateway.Port()));
  std::string requests = readLine(up[0]);
  waitForConnections(gateway);
  std::printf("%d concurrent %zu MiB requests (%s failed): peak %.1f MiB (%.2f x the requests), after %.1f MiB\n",
              clients, mib, requests.substr(requests.find(' ') + 1).c_str(), statusMiB("VmHWM") - before,
              (statusMiB("VmHWM") - before) / static_cast<double>(mib * clients), statusMiB("VmRSS"));

  resetPeak();
  const double beforeAnswer = statusMiB("VmRSS");
  sendLine(down[1], "go");
  std::string answer = readLine(up[0]);
  waitForConnections(gateway);
  double first = -1, total = -1;
  std::sscanf(answer.c_str(), "answer %lf %lf", &first, &total);
  std::printf(
      "one %zu MiB answer: peak %.1f MiB (%.2f x the answer), after %.1f MiB, first byte %.2f s, whole %.2f s\n", mib,
      statusMiB("VmHWM") - beforeAnswer, (statusMiB("VmHWM") - beforeAnswer) / static_cast<double>(mib),
      statusMiB("VmRSS"), first, total);
  sendLine(down[1], "end");
  int status = 0;
  ::waitpid(child, &status, 0);
  gateway.Shutdown();
  loop.join();
  return 0;
}

}  // namespace
}  // namespace kes::gateway

int main(int argc, char** argv) {
  size_t mib = 60;
  int clients = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--mib") mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (flag == "--clients") clients = std::atoi(argv[i + 1]);
  }
  ::signal(SIGPIPE, SIG_IGN);
  return kes::gateway::run(mib, clients);
}
