// Reading and writing client applications' "mcpServers" files.
//
// The reader is strict: it accepts only a file that holds nothing but an
// "mcpServers" object whose servers use the keys "url", "command", "args"
// and "env". Every editing operation parses first, so a file with any other
// content (other settings, comments, unknown server fields) is never
// rewritten and nothing of it is lost. The writer keeps the entries' order
// and writes one fixed layout, replacing the file atomically.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clientfiles/mcp_server.h"

namespace kes {

// One "mcpServers" entry in file order.
struct OrderedMCPServer {
  std::string Name;
  MCPServer Server;
};

// Files larger than this are not client files we manage.
inline constexpr std::size_t kMaxMCPServersFileBytes = 8 * 1024 * 1024;

// Strict reader; the path is used as given (expand "~/" first).
Result<std::vector<OrderedMCPServer>> ParseMCPServersConfig(const std::string& path);
// The same over text already in memory.
Result<std::vector<OrderedMCPServer>> ParseMCPServersText(std::string_view text);

// Fills server from the raw JSON text of one server object's members, keyed
// by field name: "url" and "command" as strings, "args" as a list of
// strings, "env" as a map of strings; null leaves a field empty. Unknown
// names are ignored here (the reader refuses them before).
Status decodeStrictMCPServer(const std::map<std::string, std::string_view>& fields, MCPServer& server);

// The byte-exact file text for a list of servers ("headers" never written).
std::string FormatMCPServersConfig(const std::vector<OrderedMCPServer>& servers);
// Writes the whole file (created with mode 0666 less the umask when new).
Status WriteMCPServersConfigOrdered(const std::string& path, const std::vector<OrderedMCPServer>& servers);

// Appends a new entry; fails when the name is already there.
Status AddServerToConfig(const std::string& path, const std::string& name, const MCPServer& server);
// Replaces the first entry with this name in place, or appends one.
Status UpdateServerInConfig(const std::string& path, const std::string& name, const MCPServer& server);
// Drops every entry with this name and returns the last one dropped.
Result<MCPServer> RemoveServerFromConfig(const std::string& path, const std::string& name);

}  // namespace kes
