// Codex's config.toml: servers as "[mcp_servers.NAME]" tables. Each
// function takes the file's text and returns the new text; every byte
// outside the one entry's lines stays as it was. An entry is edited only
// where it sits in its own table (its header line, then its keys and
// subtables, nothing of another table between), and every edit is checked
// by reading the new text back: the rest of the document must be unchanged
// and the entry must read as the server written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clientfiles/client_file.h"

namespace kes::clientfiles {

Result<std::vector<ClientEntry>> ReadTOMLClientText(std::string_view text);
// The folders Codex's user file trusts: each "[projects.<folder>]" table
// whose trust_level is "trusted", in file order; none when the text is not
// TOML.
std::vector<std::string> TrustedTOMLProjects(std::string_view text);
// Reads one entry from its saved text: its table's lines, or an inline
// table's value.
std::optional<ClientEntry> DecodeTOMLClientEntry(std::string_view name, std::string_view text);

Result<std::string> PutTOMLClientEntry(std::string_view text, const std::string& name, const MCPServer& server);
Result<std::string> AddTOMLClientEntry(std::string_view text, const std::string& name, const MCPServer& server);
Result<std::string> RestoreTOMLClientEntry(std::string_view text, const std::string& name, std::string_view saved);
Result<std::string> SetTOMLClientEntryCommand(std::string_view text, const std::string& name, std::string_view command);
struct RemovedTOMLEntry {
  std::string Text;
  ClientEntry Entry;
};
Result<RemovedTOMLEntry> RemoveTOMLClientEntry(std::string_view text, const std::string& name);

}  // namespace kes::clientfiles
