// Putting client files back: a backed-up file whole.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "activity/activity.h"
#include "base/log.h"
#include "base/mutex.h"
#include "clientfiles/file_edit.h"
#include "clientfiles/paths.h"
#include "core/operations.h"
#include "platform/files.h"

namespace kes {
namespace {

// The largest client file we manage (Claude Code's ~/.claude.json keeps
// the user's history).
constexpr std::size_t kMaxRestoredBytes = 32 * 1024 * 1024;

}  // namespace

Result<std::vector<ClientFileBackup>> Operations::ListClientFileBackups() {
  MutexLock lock(core_.Store().Mutex());
  ClientFileBackups kept = KES_TRY(backups());
  return kept.List();
}

Status Operations::RestoreClientFileBackup(std::string_view path) {
  log::Info("[RestoreClientFileBackup] Putting a client file back", {{"configPath", path}});
  std::vector<std::string> stopped;
  {
    MutexLock lock(core_.Store().Mutex());
    if (Status loaded = core_.Store().EnsureLoaded(); !loaded) {
      log::Error("[RestoreClientFileBackup] Settings cannot be saved", {{"error", loaded.error()}});
      return loaded;
    }
    const std::string identity(path);
    ClientFileBackups kept = KES_TRY(backups());
    const std::string bytes = KES_TRY(kept.Bytes(identity));
    // The tools of that file stop being routed here before the file
    // changes, so the settings never claim an entry the file lost.
    std::vector<ToolInfo*> routed;
    for (kes::App& app : core_.Store().Config().Apps) {
      for (AppConfigFile& file : app.ConfigFiles) {
        if (file.Path.empty() || FileIdentity(file.Path, HomeDir()) != identity) continue;
        for (ToolInfo& tool : file.Tools) {
          if (tool.IsHijacked) routed.push_back(&tool);
        }
      }
    }
    for (ToolInfo* tool : routed) tool->IsHijacked = false;
    Status saved = core_.Store().SaveConfigDurably();
    Status written = saved;
    if (saved) {
      written = CheckExists(identity) ? EditClientFile(identity, kMaxRestoredBytes,
                                                       [&](std::string_view) -> Result<std::string> { return bytes; })
                                      : AtomicWriteFile(identity, bytes, 0600);
    }
    if (!written) {
      for (ToolInfo* tool : routed) tool->IsHijacked = true;
      core_.Store().SaveConfig();
      log::Error("[RestoreClientFileBackup] Client file not put back",
                 {{"configPath", path}, {"error", written.error()}});
      return written;
    }
    for (ToolInfo* tool : routed) stopped.push_back(tool->ToolId);
  }
  activity::LogUIEvent(fmt::format("Client file {} was put back as it was before Kestrune first changed it.", path));
  for (std::string& id : stopped) startStopTask(std::move(id));
  return Ok();
}

Result<std::vector<Operations::RestoredFile>> Operations::RestoreAll() {
  log::Info("[RestoreAll] Giving every client file its servers back");
  struct Routed {
    std::size_t file;
    std::string id, name;
  };
  std::vector<RestoredFile> report;
  std::vector<Routed> routed;
  {
    MutexLock lock(core_.Store().Mutex());
    if (Status loaded = core_.Store().EnsureLoaded(); !loaded) {
      log::Error("[RestoreAll] Settings cannot be saved", {{"error", loaded.error()}});
      return std::unexpected(loaded.error());
    }
    for (const kes::App& app : core_.Store().Config().Apps) {
      for (const AppConfigFile& file : app.ConfigFiles) {
        if (file.Path.empty()) continue;
        report.push_back(RestoredFile{file.Path, 0, {}});
        for (const ToolInfo& tool : file.Tools) {
          if (tool.IsHijacked) routed.push_back(Routed{report.size() - 1, tool.ToolId, tool.Name});
        }
      }
    }
  }
  for (const Routed& r : routed) {
    Status off = ToggleTool(r.id, /*enabled=*/false);
    RestoredFile& file = report[r.file];
    if (off) {
      ++file.Restored;
    } else {
      file.Errors.push_back(fmt::format("{}: {}", r.name, off.error().Message()));
    }
  }
  for (const RestoredFile& file : report) {
    log::Info(
        "[RestoreAll] Client file",
        {{"configPath", file.Path}, {"restored", file.Restored}, {"failed", static_cast<int>(file.Errors.size())}});
  }
  return report;
}

}  // namespace kes
