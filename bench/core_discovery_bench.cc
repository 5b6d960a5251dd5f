// The full scan's folder walk over a synthetic home folder: 2,000 folders
// and 50,000 files (a fifth of them JSON files that are not client files,
// six valid MCP servers files), generated once per run in a temporary folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/log.h"
#include "core/discovery.h"
#include "platform/secret_store.h"
#include "securestore/encryption.h"
#include "tests/support/memory_secret_store.h"

namespace kes {
namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 2000;
constexpr int kFilesPerFolder = 25;  // 50,000 files in all
constexpr int kValidFiles = 6;
constexpr const char* kAreas[] = {".config", ".local/share", "Documents", ".tool-cache"};
constexpr int kAreaCount = sizeof(kAreas) / sizeof(kAreas[0]);

struct SyntheticHome {
  SyntheticHome() {
    char tmpl[] = "/tmp/kes-discovery-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    root = tmpl;
    home = root + "/Home";
    const int groups = kFolders / 50;  // each group: one folder with 49 below it
    int folders = 0, files = 0, valid = 0;
    for (int g = 0; g < groups; ++g) {
      const std::string top = home + "/" + kAreas[g % kAreaCount] + "/app" + std::to_string(g);
      for (int s = 0; s < 50; ++s, ++folders) {
        const std::string dir = s == 0 ? top : top + "/sub" + std::to_string(s % 7) + "/d" + std::to_string(s);
        fs::create_directories(dir);
        for (int f = 0; f < kFilesPerFolder; ++f, ++files) {
          const bool json = f % 5 == 0;
          const std::string name = "f" + std::to_string(f) + (json ? ".json" : f % 5 == 1 ? ".js" : ".txt");
          std::ofstream out(dir + "/" + name, std::ios::binary);
          if (json && valid < kValidFiles && g % 7 == 3 && s == 10 && f == 0) {
            out << R"({"mcpServers":{"files":{"command":"npx","args":["-y","server-files"]}}})";
            ++valid;
          } else if (json) {
            out << R"({"name":"package-)" << files << R"(","version":"1.0.0","dependencies":{"a":"^1"}})";
          } else {
            out << "line of text number " << files << " in a file that is not a client file\n";
          }
        }
      }
    }
    folderCount = folders;
    fileCount = files;
    validCount = valid;
    cipher = BlobCipher::CreateForTesting(secrets, 1000);
    store = std::make_unique<ConfigStore>(home, cipher.get());
    core = std::make_unique<Management>(*store);
  }
  ~SyntheticHome() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  std::string root, home;
  int folderCount = 0, fileCount = 0, validCount = 0;
  MemorySecretStore secrets;
  std::unique_ptr<BlobCipher> cipher;
  std::unique_ptr<ConfigStore> store;
  std::unique_ptr<Management> core;
};

SyntheticHome& syntheticHome() {
  static SyntheticHome home;  // removed when the run ends
  return home;
}

void BM_FullScanWalk(benchmark::State& state) {
  SyntheticHome& h = syntheticHome();
  log::SetSinkForTesting([](std::string_view) {});
  Discovery discovery(*h.core, h.home);
  std::size_t found = 0;
  for (auto _ : state) {
    auto apps = discovery.scanKnownDirs();
    if (!apps) state.SkipWithError("walk failed");
    found = 0;
    for (const auto& app : *apps) found += app.ConfigFiles.size();
    benchmark::DoNotOptimize(found);
  }
  log::SetSinkForTesting(nullptr);
  if (found != static_cast<std::size_t>(h.validCount)) state.SkipWithError("wrong number of client files found");
  state.counters["folders"] = h.folderCount;
  state.counters["files"] = h.fileCount;
  state.counters["clientFiles"] = static_cast<double>(found);
  state.SetItemsProcessed(state.iterations() * h.fileCount);
}
BENCHMARK(BM_FullScanWalk)->Unit(benchmark::kMillisecond);

void BM_ScanAllAppsFull(benchmark::State& state) {
  SyntheticHome& h = syntheticHome();
  log::SetSinkForTesting([](std::string_view) {});
  Discovery discovery(*h.core, h.home);
  for (auto _ : state) {
    auto apps = discovery.ScanAllApps(/*isFullScan=*/true);
    benchmark::DoNotOptimize(apps);
  }
  log::SetSinkForTesting(nullptr);
}
BENCHMARK(BM_ScanAllAppsFull)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kes

BENCHMARK_MAIN();
