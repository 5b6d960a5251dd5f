// The stdio path end to end: a client writes a tools/call-sized message to
// the stdio client program, which relays it to the gateway, whose bridge
// hands it to an echo server (cat); the answer comes back the same way.
// Compared with a plain byte relay over the same two hops, so the ratio is
// the cost of framing, encoding and filtering. Also the stdio client's
// start time against a trivial program's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "gateway/http/sessions.h"
#include "gateway/server.h"
#include "gateway/stdio/stdio_bridge.h"
#include "platform/net.h"
#include "platform/process.h"
#include "protocol/jsonrpc.h"

extern char** environ;

namespace kes {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kTool = "kestrune-echo-abcde";

std::string programPath() {
  // <build>/bench/stdio_path_bench -> <build>/src/kestrune
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "kestrune").string();
}

std::string toolsCall(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"/home/user/projects/kestrune/src/gateway/stdio/stdio_bridge.cc","offset":0,"limit":200,"encoding":"utf-8","options":{"followSymlinks":true,"maxBytes":1048576}},"_meta":{"progressToken":"0c6f1e2a-7d3b-4f51-9a8e-1b2c3d4e5f60"}}})"
         "\n";
}

// A child with pipes on its standard input and output; stderr discarded.
struct Piped {
  pid_t pid = 0;
  int in = -1;
  int out = -1;
  std::string pending;

  static Piped Start(std::vector<std::string> args) {
    Piped p;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&p.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    p.in = in[1];
    p.out = out[0];
    return p;
  }
  bool WriteAll(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t put = ::write(in, s.data() + done, s.size() - done);
      if (put <= 0) return false;
      done += static_cast<size_t>(put);
    }
    return true;
  }
  bool ReadLine(std::string& line) {
    char buf[8192];
    for (;;) {
      size_t nl = pending.find('\n');
      if (nl != std::string::npos) {
        line = pending.substr(0, nl + 1);
        pending.erase(0, nl + 1);
        return true;
      }
      ssize_t got = ::read(out, buf, sizeof buf);
      if (got <= 0) return false;
      pending.append(buf, static_cast<size_t>(got));
    }
  }
  // Reads what is left before waiting: the gateway answers every request
  // still open when the input ends (the echo server never answers the ones
  // it echoed), and a client that cannot write them would never exit.
  void Finish() {
    ::close(in);
    char buf[8192];
    while (::read(out, buf, sizeof buf) > 0) {
    }
    int status;
    ::waitpid(pid, &status, 0);
    ::close(out);
  }
};

class EchoCore : public gateway::GatewayInterface {
 public:
  Result<kes::gateway::Decision> FilterMCPMessage(std::string_view, const JSONRPCMessage&, bool,
                                                  std::string_view) override {
    return kes::gateway::Decision(kes::gateway::Forward{});
  }
  activity::LogLevel GetToolLogging(std::string_view) override { return activity::LogLevelNone; }
  void OnClosedConnection(std::string_view, const std::shared_ptr<io::Conn>&) override {}
  void OnNewConnection(std::string_view, const std::shared_ptr<io::Conn>&) override {}
  gateway::ServerInfo ToolIdToServerInfo(std::string_view, const std::shared_ptr<io::Conn>&) override {
    return gateway::ServerInfo{MCPServer{.Command = "cat"}, false};
  }
};

// The same two hops with no parsing: reads the header line, starts cat and
// copies bytes both ways.
class PlainRelay {
 public:
  PlainRelay() {
    listener_ = std::move(*net::Listen("127.0.0.1:0"));
    thread_ = std::thread([this] { serve(); });
  }
  ~PlainRelay() {
    listener_->Close();
    thread_.join();
  }
  uint16_t Port() const { return listener_->Port(); }

 private:
  static void copy(io::Reader& from, io::Writer& to) {
    char buf[32768];
    for (;;) {
      auto got = from.Read(buf, sizeof buf);
      if (!got || *got == 0) return;
      size_t done = 0;
      while (done < *got) {
        auto put = to.Write(buf + done, *got - done);
        if (!put) return;
        done += *put;
      }
    }
  }
  void serve() {
    auto conn = listener_->Accept();
    if (!conn) return;
    auto reader = std::make_shared<io::BufferedReader>(*conn);
    if (!reader->ReadLine(4096)) return;
    auto child = ChildProcess::Start(LaunchDescription{"cat", {}, DefaultServerEnvironment()});
    if (!child) return;
    std::thread back([&] { copy(*(*child)->Stdout(), **conn); });
    copy(*reader, *(*child)->Stdin());
    (*child)->ClosePipes();
    (void)WaitForProcessOrTerminate(**child, 200ms);
    back.join();
    (void)(*conn)->Close();
  }

  std::unique_ptr<net::Listener> listener_;
  std::thread thread_;
};

void roundTrips(benchmark::State& state, uint16_t port) {
  Piped client = Piped::Start({programPath(), "127.0.0.1:" + std::to_string(port), kTool});
  std::vector<double> micros;
  std::string line;
  int id = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    if (!client.WriteAll(toolsCall(++id)) || !client.ReadLine(line)) {
      state.SkipWithError("relay broke");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  client.Finish();
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
}

void gatewayRoundTrips(benchmark::State& state, gateway::Handlers handlers) {
  log::SetSinkForTesting([](std::string_view) {});
  EchoCore core;
  gateway::SessionTable table;
  gateway::GatewayOptions options;
  options.sessions = &table;
  gateway::Gateway gw(&core, std::move(handlers), options);
  if (!gw.Listen("0")) {
    state.SkipWithError("listen failed");
    return;
  }
  std::thread loop([&] { gw.Run(); });
  roundTrips(state, gw.Port());
  gw.Shutdown();
  loop.join();
}
void BM_GatewayRoundTrip(benchmark::State& state) { gatewayRoundTrips(state, gateway::DefaultHandlers()); }
BENCHMARK(BM_GatewayRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_PlainRelayRoundTrip(benchmark::State& state) {
  PlainRelay relay;
  roundTrips(state, relay.Port());
}
BENCHMARK(BM_PlainRelayRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The gateway's own work on one message: finding it in the stream and
// reading it, once, as it was sent.
void BM_FrameAndParseOneMessage(benchmark::State& state) {
  std::string stream;
  for (int i = 0; i < 1000; ++i) stream += toolsCall(i);
  for (auto _ : state) {
    gateway::JSONValueReader reader(std::make_shared<io::StringReader>(stream));
    for (;;) {
      auto next = reader.Next();
      if (!next || !*next) break;
      auto parsed = ParseMessageAsSent(**next);
      benchmark::DoNotOptimize(parsed);
    }
  }
}
BENCHMARK(BM_FrameAndParseOneMessage)->Unit(benchmark::kMillisecond);

int spawnAndWait(std::vector<std::string> args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Start to exit of the stdio client against a gateway that closes each
// connection at once.
void BM_StdioClientStart(benchmark::State& state) {
  auto listener = std::move(*net::Listen("127.0.0.1:0"));
  std::thread closer([&] {
    for (;;) {
      auto conn = listener->Accept();
      if (!conn) return;
      (void)(*conn)->Close();
    }
  });
  const std::string address = "127.0.0.1:" + std::to_string(listener->Port());
  const std::string program = programPath();
  for (auto _ : state) {
    if (spawnAndWait({program, address, kTool}) != 0) {
      state.SkipWithError("client failed");
      break;
    }
  }
  listener->Close();
  closer.join();
}
BENCHMARK(BM_StdioClientStart)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TrivialProgramStart(benchmark::State& state) {
  for (auto _ : state) {
    if (spawnAndWait({"/bin/true"}) != 0) {
      state.SkipWithError("true failed");
      break;
    }
  }
}
BENCHMARK(BM_TrivialProgramStart)->UseRealTime()->Unit(benchmark::kMicrosecond);

// What idle stdio connections cost the gateway: its threads, and how often
// they wake up (voluntary context switches of every thread) over two idle
// seconds. Each connection has relayed one message first, so its server is
// running and its relay set up.
uint64_t wakeUpsOfThisProcess() {
  uint64_t total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) total += std::stoull(line.substr(24));
    }
  }
  return total;
}

size_t threadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

void BM_IdleStdioConnections(benchmark::State& state) {
  log::SetSinkForTesting([](std::string_view) {});
  EchoCore core;
  gateway::SessionTable table;
  gateway::GatewayOptions options;
  options.sessions = &table;
  options.maxStdioServers = 1000;
  gateway::Gateway gw(&core, gateway::DefaultHandlers(), options);
  if (!gw.Listen("0")) return state.SkipWithError("listen failed");
  std::thread accept([&] { gw.Run(); });
  const size_t threadsBefore = threadsOfThisProcess();
  std::vector<std::shared_ptr<net::TcpConn>> conns;
  const std::string header = "{\"toolId\":\"" + kTool + "\"}\n";
  const std::string ping = R"({"jsonrpc":"2.0","method":"notifications/ping"})"
                           "\n";
  for (int64_t i = 0; i < state.range(0); ++i) {
    auto conn = net::Dial("127.0.0.1:" + std::to_string(gw.Port()), 10s);
    if (!conn) return state.SkipWithError("dial failed");
    (*conn)->SetReadDeadline(Clock::now() + 30s);
    std::string both = header + ping;
    char buf[256];
    if (!(*conn)->Write(both.data(), both.size()) || !(*conn)->Read(buf, sizeof buf)) {
      return state.SkipWithError("relay broke");
    }
    conns.push_back(*conn);
  }
  // The first-line tasks end once the loop has their connections.
  const auto settleBy = Clock::now() + 10s;
  while (threadsOfThisProcess() > threadsBefore + 1 && Clock::now() < settleBy) std::this_thread::yield();
  for (auto _ : state) {
    const uint64_t before = wakeUpsOfThisProcess();
    const size_t threads = threadsOfThisProcess();
    std::this_thread::sleep_for(2s);
    state.counters["wakeups_in_2s"] = static_cast<double>(wakeUpsOfThisProcess() - before);
    state.counters["threads"] = static_cast<double>(threads);
    state.counters["threads_before"] = static_cast<double>(threadsBefore);
  }
  for (auto& conn : conns) (void)conn->ShutdownWrite();
  (void)gw.WaitForConnections(30s);
  gw.Shutdown();
  accept.join();
}
BENCHMARK(BM_IdleStdioConnections)->Arg(10)->Arg(200)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kes

BENCHMARK_MAIN();
