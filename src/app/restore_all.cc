#include "app/restore_all.h"

#include <fmt/format.h>

#include "base/log.h"
#include "clientfiles/paths.h"
#include "core/config.h"
#include "core/operations.h"
#include "core/routing.h"
#include "platform/secret_store.h"
#include "securestore/encryption.h"

namespace kes::app {
namespace {

void print(std::FILE* out, const std::string& line) {
  std::fputs(line.c_str(), out);
  std::fputc('\n', out);
}

}  // namespace

Result<std::unique_ptr<FileLock>> TakeInstanceLock(const std::string& home) {
  const std::string folder = fmt::format("{}/{}", home.empty() ? HomeDir() : home, kSettingsFolder);
  KES_TRY(MakeFolders(folder, 0700));
  return TryLockFile(fmt::format("{}/{}", folder, kInstanceLockName));
}

int RunRestoreAll(const std::string& home, BlobCipher* cipher, std::FILE* out) {
  auto lock = TakeInstanceLock(home);
  if (!lock) {
    print(out, fmt::format("Error: {}", lock.error().Message()));
    return 1;
  }
  if (*lock == nullptr) {
    print(out,
          "Error: Kestrune is running. Quit it first (or use Restore everything on its Settings page), then run "
          "kestrune --restore-all again.");
    return 1;
  }
  std::unique_ptr<SecretStore> secrets;
  std::unique_ptr<BlobCipher> own;
  if (cipher == nullptr) {
    secrets = NewSystemSecretStore();
    own = std::make_unique<BlobCipher>(*secrets);
    cipher = own.get();
  }
  ConfigStore store(home, cipher);
  Management core(store);
  Operations ops(core);
  if (Status loaded = store.LoadConfig(); !loaded) {
    print(out, fmt::format("Error: the settings cannot be read: {}", loaded.error().Message()));
    return 1;
  }
  auto report = ops.RestoreAll();
  if (!report) {
    print(out, fmt::format("Error: {}", report.error().Message()));
    return 1;
  }
  int failed = 0;
  for (const Operations::RestoredFile& file : *report) {
    const std::string given =
        file.Restored == 1 ? "1 entry given back" : fmt::format("{} entries given back", file.Restored);
    print(out, fmt::format("{}: {}", file.Path, given));
    for (const std::string& error : file.Errors) print(out, fmt::format("  not given back: {}", error));
    failed += static_cast<int>(file.Errors.size());
  }
  if (failed > 0) {
    print(out, fmt::format("{} entries could not be given back; every other tool is off.", failed));
    return 1;
  }
  print(out, report->empty() ? "No client file is known; nothing to restore." : "Every tool is off.");
  return 0;
}

}  // namespace kes::app
