// Reading and writing a large client "mcpServers" file: discovery parses
// every known client file on each scan, and each tool change rewrites one.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "clientfiles/mcp_servers_file.h"

namespace {

std::vector<kes::OrderedMCPServer> makeServers(int count) {
  std::vector<kes::OrderedMCPServer> servers;
  servers.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    kes::MCPServer s;
    if (i % 3 == 0) {
      s.URL = "https://mcp.example.com/servers/" + std::to_string(i) + "/mcp?region=eu&tier=pro";
    } else {
      s.Command = "npx";
      s.Args = {"-y", "@example/server-" + std::to_string(i), "--root", "/home/user/projects/p" + std::to_string(i)};
      s.Env = {{"API_KEY", "k-" + std::to_string(i * 7919)}, {"LOG_LEVEL", "info"}, {"NODE_ENV", "production"}};
    }
    servers.push_back({"server-" + std::to_string(i), std::move(s)});
  }
  return servers;
}

const std::string& fileText() {
  static const std::string text = kes::FormatMCPServersConfig(makeServers(500));
  return text;
}

void BM_ParseMCPServers500(benchmark::State& state) {
  const std::string& text = fileText();
  for (auto _ : state) {
    auto parsed = kes::ParseMCPServersText(text);
    if (!parsed) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseMCPServers500);

void BM_FormatMCPServers500(benchmark::State& state) {
  const auto servers = makeServers(500);
  for (auto _ : state) {
    std::string text = kes::FormatMCPServersConfig(servers);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fileText().size()));
}
BENCHMARK(BM_FormatMCPServers500);

}  // namespace

BENCHMARK_MAIN();
