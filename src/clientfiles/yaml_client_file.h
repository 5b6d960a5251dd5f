// Goose's config.yaml: servers as entries of the "extensions" block
// mapping, keyed by name. Each function takes the file's text and returns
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

Result<std::vector<ClientEntry>> ReadYAMLClientText(std::string_view text);
// Reads one entry from its saved text: its lines, key line first.
std::optional<ClientEntry> DecodeYAMLClientEntry(std::string_view name, std::string_view text);

Result<std::string> PutYAMLClientEntry(std::string_view text, const std::string& name, const MCPServer& server);
Result<std::string> AddYAMLClientEntry(std::string_view text, const std::string& name, const MCPServer& server);
Result<std::string> RestoreYAMLClientEntry(std::string_view text, const std::string& name, std::string_view saved);
Result<std::string> SetYAMLClientEntryCommand(std::string_view text, const std::string& name, std::string_view command);
struct RemovedYAMLEntry {
  std::string Text;
  ClientEntry Entry;
};
Result<RemovedYAMLEntry> RemoveYAMLClientEntry(std::string_view text, const std::string& name);

}  // namespace kes::clientfiles
