// Parse + compact re-encode of typical MCP messages, against nlohmann/json
// doing the same (parse, then dump with sorted members).
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"

#ifdef KES_HAVE_NLOHMANN
#include <nlohmann/json.hpp>
#endif

namespace {

std::string toolsCall() {
  return R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"/home/alice/projects/kestrune/README.md","encoding":"utf-8","maxBytes":65536},"_meta":{"progressToken":7}}})";
}

// A tools/call result whose text content is about `bytes` long, with the
// escapes and unicode real tool output carries.
std::string toolResult(size_t bytes) {
  std::string text;
  const std::string line = "line of output with \"quotes\", tabs\t, <tags> & unicode \xC3\xA9\xE2\x82\xAC\\n ";
  while (text.size() < bytes) text += line;
  std::string out = R"({"jsonrpc":"2.0","id":42,"result":{"content":[{"type":"text","text":)";
  out += kes::json::Quote(text);
  out += R"(}],"isError":false,"structuredContent":{"lines":120,"size":)" + std::to_string(bytes) + "}}}";
  return out;
}

void run(benchmark::State& state, const std::string& msg) {
  for (auto _ : state) {
    auto out = kes::json::Canonicalize(msg);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_Kestrune_ToolsCall300B(benchmark::State& s) { run(s, toolsCall()); }
void BM_Kestrune_Result10KB(benchmark::State& s) { run(s, toolResult(10 * 1024)); }
void BM_Kestrune_Result1MB(benchmark::State& s) { run(s, toolResult(1024 * 1024)); }
BENCHMARK(BM_Kestrune_ToolsCall300B);
BENCHMARK(BM_Kestrune_Result10KB);
BENCHMARK(BM_Kestrune_Result1MB);

#ifdef KES_HAVE_NLOHMANN
void runNlohmann(benchmark::State& state, const std::string& msg) {
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(msg);
    std::string out = doc.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
void BM_Nlohmann_ToolsCall300B(benchmark::State& s) { runNlohmann(s, toolsCall()); }
void BM_Nlohmann_Result10KB(benchmark::State& s) { runNlohmann(s, toolResult(10 * 1024)); }
void BM_Nlohmann_Result1MB(benchmark::State& s) { runNlohmann(s, toolResult(1024 * 1024)); }
BENCHMARK(BM_Nlohmann_ToolsCall300B);
BENCHMARK(BM_Nlohmann_Result10KB);
BENCHMARK(BM_Nlohmann_Result1MB);
#endif

}  // namespace

BENCHMARK_MAIN();
