// GetSystemConfig for the page: copy the configuration under the management
// mutex (hidden applications left out) and encode it, for 20 applications
// with 200 tools in all.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "core/config.h"
#include "core/operations.h"
#include "core/routing.h"
#include "platform/secret_store.h"
#include "securestore/encryption.h"

namespace kes {
namespace {

KestruneConfig makeConfig(int apps, int toolsPerApp) {
  KestruneConfig c;
  for (int a = 0; a < apps; ++a) {
    App app;
    app.Name = "App " + std::to_string(a);
    app.DisplayName = app.Name;
    AppConfigFile file;
    file.Path = "~/.app" + std::to_string(a) + "/mcp.json";
    file.IsPresent = true;
    for (int t = 0; t < toolsPerApp; ++t) {
      ToolInfo tool;
      tool.Name = "server-" + std::to_string(t);
      tool.ToolId = "kestrune-" + tool.Name + "-" + std::to_string(a) + "abcd";
      tool.Server.Command = "npx";
      tool.Server.Args = {"-y", "@modelcontextprotocol/server-filesystem", "/home/user/projects"};
      tool.Server.Env = {{"API_KEY", "0123456789abcdef"}, {"LOG_LEVEL", "info"}};
      tool.IsPresent = true;
      tool.IsHijacked = true;
      tool.ToolDetails.Server = {"filesystem", "1.2.3"};
      tool.ToolDetails.Client = {"client", "4.5.6"};
      for (int m = 0; m < 5; ++m) {
        ToolMethod method{m, "method_" + std::to_string(m), "Does something useful with files.", {"path", "mode"},
                          "Always Ask"};
        tool.ToolDetails.Methods[method.Name] = method;
      }
      file.Tools.push_back(std::move(tool));
    }
    app.ConfigFiles.push_back(std::move(file));
    c.Apps.push_back(std::move(app));
  }
  return c;
}

void BM_GetSystemConfig200Tools(benchmark::State& state) {
  char tmpl[] = "/tmp/kes-ops-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string home = tmpl;
  MemorySecretStore secrets;
  auto cipher = BlobCipher::CreateForTesting(secrets, 1000);
  ConfigStore store(home, cipher.get());
  {
    std::lock_guard lock(store.Mutex());
    store.Config() = makeConfig(20, 10);
    store.Config().Apps[3].Hidden = true;
    store.RecalcTools();
  }
  Management core(store);
  Operations ops(core);
  for (auto _ : state) {
    std::string encoded = EncodeConfig(ops.GetSystemConfigFiltered(/*includeHidden=*/false));
    benchmark::DoNotOptimize(encoded);
  }
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_GetSystemConfig200Tools)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kes

BENCHMARK_MAIN();
