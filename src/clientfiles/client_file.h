// Reading and editing client applications' own MCP settings files.
//
// A client's file holds much more than its servers: other settings,
// comments, fields of each server that only the client knows. The reader
// keeps what it does not use, and every edit changes only the bytes of the
// one entry it rewrites, adds or removes; every other byte of the file
// stays as it was. Files of the plain format (see client_formats.h) keep
// the strict reader and whole-file writer of mcp_servers_file.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clientfiles/client_formats.h"
#include "clientfiles/mcp_server.h"

namespace kes {

// One server entry of a client file, in file order.
struct ClientEntry {
  std::string Name;
  MCPServer Server;
  // The entry's value exactly as the file holds it ("" in a plain file,
  // whose writer normalises every entry anyway).
  std::string Text;
  // Turned off in the client's own terms: "disabled": true, Zed's
  // "enabled": false, or the name in the client's list of servers turned
  // off (Claude Code's "disabledMcpServers", Gemini CLI's "mcp.excluded").
  bool Disabled = false;
  // The project folder whose own servers hold the entry (Claude Code's
  // local scope), or "" for the file's servers for every folder.
  std::string Project;
};

// The servers of a client file, the file's own first, then those of each
// project folder where the client keeps such (Claude Code's local scope),
// in file order. A file is refused when it is not JSON (or JSONC where the
// client allows comments), has no servers member (in no scope), or its
// servers member is not an object; entries the client could not use either
// (not an object, fields of the wrong type, neither a command nor a URL)
// are passed over and left as they are.
Result<std::vector<ClientEntry>> ReadClientFile(const std::string& path);
Result<std::vector<ClientEntry>> ReadClientText(const ClientFormat& format, std::string_view text);

// Reads one entry's text as the client would; nullopt when it is not a
// server the client could use.
std::optional<ClientEntry> DecodeClientEntry(const ClientFormat& format, std::string_view name, std::string_view text);

// The text of one entry in the client's own form. Members of original (an
// entry's text, or "") that are not about how to reach the server are kept,
// in their order; indent is the indentation of the entry's own line, or
// empty for an entry written on one line.
std::string RenderClientEntry(const ClientFormat& format, const MCPServer& server, std::string_view original,
                              std::string_view indent, std::string_view newline);

// Each edit works on the servers of one scope: the file's own (project "")
// or those of one project folder (a plain file has only the first).

// Replaces the value of the first entry called name with server in the
// client's form (keeping that entry's other members), or appends a new
// entry when there is none.
Status PutClientEntry(const std::string& path, const std::string& name, const MCPServer& server,
                      std::string_view project = {});
// Appends a new entry; fails when the name is already there.
Status AddClientEntry(const std::string& path, const std::string& name, const MCPServer& server,
                      std::string_view project = {});
// Writes text back as the value of the first entry called name, byte for
// byte, or appends it when the entry is gone. text must be one JSON object.
Status RestoreClientEntry(const std::string& path, const std::string& name, std::string_view text,
                          std::string_view project = {});
// Replaces the value of the "command" member of the first entry called name
// and nothing else: every other byte of the file, the entry's own included,
// stays as it was (a plain file is written whole, in its one layout).
// Fails with "server '<name>' not found", or "server '<name>' has no
// command".
Status SetClientEntryCommand(const std::string& path, const std::string& name, std::string_view command,
                             std::string_view project = {});
// Removes the first entry called name and returns it.
Result<ClientEntry> RemoveClientEntry(const std::string& path, const std::string& name, std::string_view project = {});

}  // namespace kes
