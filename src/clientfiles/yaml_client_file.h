// YAML client files: Goose's config.yaml (servers as entries of the
// "extensions" block mapping, keyed by name) and Continue's config.yaml and
// block files (a "mcpServers" block sequence of entries, each naming itself
// with "name"). Each function takes the file's text and returns
// the new text; every byte outside the one entry's lines stays as it was.
// An entry is edited only where it stands in block style on lines of its
// own (its key's line to its last value's line), and every edit is checked
// by reading the new text back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clientfiles/client_file.h"

namespace kes::clientfiles {

enum class YAMLServers {
  kGooseExtensions,  // "extensions": name -> entry
  kContinueList,     // "mcpServers": - name: ... entries
};

Result<std::vector<ClientEntry>> ReadYAMLClientText(std::string_view text,
                                                    YAMLServers servers = YAMLServers::kGooseExtensions);
// Reads one entry from its saved text: its lines, key (or dash) line first.
std::optional<ClientEntry> DecodeYAMLClientEntry(std::string_view name, std::string_view text,
                                                 YAMLServers servers = YAMLServers::kGooseExtensions);

Result<std::string> PutYAMLClientEntry(std::string_view text, const std::string& name, const MCPServer& server,
                                       YAMLServers servers = YAMLServers::kGooseExtensions);
Result<std::string> AddYAMLClientEntry(std::string_view text, const std::string& name, const MCPServer& server,
                                       YAMLServers servers = YAMLServers::kGooseExtensions);
Result<std::string> RestoreYAMLClientEntry(std::string_view text, const std::string& name, std::string_view saved,
                                           YAMLServers servers = YAMLServers::kGooseExtensions);
Result<std::string> SetYAMLClientEntryCommand(std::string_view text, const std::string& name, std::string_view command,
                                              YAMLServers servers = YAMLServers::kGooseExtensions);
struct RemovedYAMLEntry {
  std::string Text;
  ClientEntry Entry;
};
Result<RemovedYAMLEntry> RemoveYAMLClientEntry(std::string_view text, const std::string& name,
                                               YAMLServers servers = YAMLServers::kGooseExtensions);

}  // namespace kes::clientfiles
