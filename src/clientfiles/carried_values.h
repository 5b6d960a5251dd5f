// Values a client resolves for Kestrune's stdio client and the stdio client
// hands on to the gateway.
//
// Clients expand their own variables in a server's entry ("${VAR}",
// "${VAR:-default}", "$VAR", "${env:VAR}", "${input:ID}",
// "${workspaceFolder}", ...) when they start it. The entry a client gets in
// place of a server starts the stdio client, so each field of the real
// server that holds a variable goes into that entry as one environment
// member, KESTRUNE_VALUE_<field>, holding the field's own text: the client
// expands it there as it would have for the server, the stdio client sends
// the results in its tool header line, and the gateway puts each in place
// of its field before it starts or reaches the server. Any text with a "$"
// is carried: a client that expands nothing passes it on unchanged, which
// is what the server would have got.
//
// The fields are named "COMMAND", "ARG_<index>", "ENV_<name>", "URL",
// "HEADER_<name>" and "ENVFILE" (the path of VS Code's envFile). The resolved values are the user's (secrets among
// them): they are never logged and never stored.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "clientfiles/mcp_server.h"

namespace kes {

inline constexpr std::string_view kCarriedValuePrefix = "KESTRUNE_VALUE_";
// The field that carries the tool's key beside its values. The gateway's
// port is open to every local process, and a value may name a program or
// its arguments: only the rewritten entry's own stdio client, which the
// key proves, may set them.
inline constexpr std::string_view kCarriedKeyField = "KEY";

// Whether a client may expand something in text.
bool BearsVariable(std::string_view text);

// Each field of server that holds a variable: its name (without the prefix)
// and its text as the entry has it.
std::map<std::string, std::string> CarriedFields(const MCPServer& server);

// Why server cannot be given its variables through the stdio client, or Ok:
// a variable in an environment or header name (no client expands names
// into a field of ours), or in the address or headers of a remote server
// the client reaches over HTTP (its requests carry no values of ours).
Status CheckCarriable(const MCPServer& server, bool throughStdioClient);

// stored with each of values (field name -> resolved text) in place of its
// field. Only fields stored holds a variable in are accepted, and only with
// the tool's key in the "KEY" field (compared in constant time; an empty key
// accepts nothing): a peer of the gateway cannot set anything the client
// itself could not.
Result<MCPServer> WithCarriedValues(const MCPServer& stored, const std::map<std::string, std::string>& values,
                                    std::string_view key);

}  // namespace kes
