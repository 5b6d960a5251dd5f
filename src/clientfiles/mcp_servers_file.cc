#include "clientfiles/mcp_servers_file.h"

#include <fmt/format.h>

#include <optional>

#include "base/json.h"
#include "clientfiles/file_edit.h"
#include "clientfiles/strict_json.h"
#include "platform/files.h"

namespace kes {
namespace {

using clientfiles::RawMember;
using clientfiles::StrictReader;
using Kind = json::Value::Kind;

constexpr std::string_view kKnownFields[] = {"url", "command", "args", "env"};
constexpr mode_t kNewFileMode = 0666;

bool isKnownField(std::string_view name) {
  for (std::string_view known : kKnownFields) {
    if (name == known) return true;
  }
  return false;
}

bool atClose(StrictReader& reader) {
  char c = reader.Peek();
  return reader.AtEnd() || c == '}' || c == ']';
}

Result<std::string> decodeString(std::string_view field, std::string_view raw) {
  StrictReader reader(raw);
  clientfiles::RawValue value = KES_TRY(reader.ReadValue());
  if (value.kind == Kind::kNull) return std::string();
  if (value.kind != Kind::kString) {
    return Fail(fmt::format("'{}' must be a string, got {}", field, json::KindName(value.kind)));
  }
  return StrictReader(raw).ReadString();
}

Result<std::vector<std::string>> decodeStringList(std::string_view field, std::string_view raw) {
  std::vector<RawMember> elements;
  clientfiles::RawValue value = KES_TRY(StrictReader(raw).ReadValue(&elements));
  if (value.kind == Kind::kNull) return std::vector<std::string>();
  if (value.kind != Kind::kArray) {
    return Fail(fmt::format("'{}' must be an array of strings, got {}", field, json::KindName(value.kind)));
  }
  std::vector<std::string> out;
  out.reserve(elements.size());
  for (const RawMember& element : elements) {
    if (element.value.kind != Kind::kString) {
      return Fail(
          fmt::format("'{}' must be an array of strings, got {} element", field, json::KindName(element.value.kind)));
    }
    out.push_back(KES_TRY(StrictReader(element.value.text).ReadString()));
  }
  return out;
}

Result<std::map<std::string, std::string>> decodeStringMap(std::string_view field, std::string_view raw) {
  std::vector<RawMember> members;
  clientfiles::RawValue value = KES_TRY(StrictReader(raw).ReadValue(&members));
  std::map<std::string, std::string> out;
  if (value.kind == Kind::kNull) return out;
  if (value.kind != Kind::kObject) {
    return Fail(fmt::format("'{}' must be an object of strings, got {}", field, json::KindName(value.kind)));
  }
  for (RawMember& member : members) {
    if (member.value.kind != Kind::kString) {
      return Fail(
          fmt::format("'{}' must be an object of strings, got {} value", field, json::KindName(member.value.kind)));
    }
    // A repeated key: the last one wins, as in any JSON object decoder.
    out[std::move(member.name)] = KES_TRY(StrictReader(member.value.text).ReadString());
  }
  return out;
}

bool isValidServer(const MCPServer& s) {
  if (!s.Command.empty() && s.URL.empty()) return true;
  return !s.URL.empty() && s.Command.empty() && s.Args.empty();
}

// Reads one "name": {server} member of "mcpServers"; the reader stands at
// the name.
Result<OrderedMCPServer> readServer(StrictReader& reader) {
  if (reader.AtEnd()) return Fail(clientfiles::UnexpectedEnd());
  if (reader.Peek() != '"') return Fail("expected string key in mcpServers");
  OrderedMCPServer entry;
  entry.Name = KES_TRY(reader.ReadString());
  KES_TRY(reader.Expect(':', "after object key"));

  std::vector<RawMember> members;
  clientfiles::RawValue value = KES_TRY(reader.ReadValue(&members));
  if (value.kind != Kind::kObject) {
    return Fail(fmt::format("cannot decode {} into server object", json::KindName(value.kind)));
  }
  std::map<std::string, std::string_view> fields;
  for (const RawMember& member : members) {
    if (!isKnownField(member.name)) {
      return Fail(fmt::format("unknown field '{}' in server '{}'", member.name, entry.Name));
    }
    fields[member.name] = member.value.text;
  }
  KES_TRY_WRAP(decodeStrictMCPServer(fields, entry.Server), fmt::format("invalid MCPServer for '{}'", entry.Name));
  if (!isValidServer(entry.Server)) return Fail(fmt::format("invalid MCP configuration for '{}'", entry.Name));
  return entry;
}

// Reads the "mcpServers" object's members up to and including its closing
// brace; the reader stands just after the opening brace.
Status readServers(StrictReader& reader, std::vector<OrderedMCPServer>& out) {
  for (bool first = true; !atClose(reader); first = false) {
    if (!first) KES_TRY(reader.Expect(',', "after object key:value pair"));
    out.push_back(KES_TRY(readServer(reader)));
  }
  return reader.Expect('}', "after object key:value pair");
}

void appendIndentedString(std::string& out, std::string_view indent, std::string_view s) {
  out += indent;
  json::AppendString(out, s);
}

// One server object as a standard encoder indents it under a four-space
// prefix: keys at six spaces, list elements and env entries at eight.
void appendServer(std::string& out, const MCPServer& s) {
  std::vector<std::string> lines;
  if (!s.Args.empty()) {
    std::string line = "      \"args\": [\n";
    for (size_t i = 0; i < s.Args.size(); ++i) {
      appendIndentedString(line, "        ", s.Args[i]);
      line += i + 1 < s.Args.size() ? ",\n" : "\n";
    }
    line += "      ]";
    lines.push_back(std::move(line));
  }
  if (!s.Command.empty()) {
    std::string line = "      \"command\": ";
    json::AppendString(line, s.Command);
    lines.push_back(std::move(line));
  }
  if (!s.Env.empty()) {
    std::string line = "      \"env\": {\n";
    size_t i = 0;
    for (const auto& [key, value] : s.Env) {  // std::map: ascending byte order
      appendIndentedString(line, "        ", key);
      line += ": ";
      json::AppendString(line, value);
      line += ++i < s.Env.size() ? ",\n" : "\n";
    }
    line += "      }";
    lines.push_back(std::move(line));
  }
  if (!s.URL.empty()) {
    std::string line = "      \"url\": ";
    json::AppendString(line, s.URL);
    lines.push_back(std::move(line));
  }
  if (lines.empty()) {
    out += "{}";
    return;
  }
  out += "{\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    out += i + 1 < lines.size() ? ",\n" : "\n";
  }
  out += "    }";
}

}  // namespace

Status decodeStrictMCPServer(const std::map<std::string, std::string_view>& fields, MCPServer& server) {
  if (auto it = fields.find("url"); it != fields.end()) server.URL = KES_TRY(decodeString("url", it->second));
  if (auto it = fields.find("command"); it != fields.end()) {
    server.Command = KES_TRY(decodeString("command", it->second));
  }
  if (auto it = fields.find("args"); it != fields.end()) server.Args = KES_TRY(decodeStringList("args", it->second));
  if (auto it = fields.find("env"); it != fields.end()) server.Env = KES_TRY(decodeStringMap("env", it->second));
  return Ok();
}

Result<std::vector<OrderedMCPServer>> ParseMCPServersText(std::string_view text) {
  StrictReader reader(text);
  if (reader.AtEnd() || reader.Peek() != '{') return Fail("expected top-level object");
  KES_TRY(reader.Expect('{', "looking for beginning of value"));

  std::vector<OrderedMCPServer> servers;
  bool seen = false;
  for (bool first = true;; first = false) {
    if (atClose(reader)) {
      if (!seen) return Fail("no mcpServers field");
      KES_TRY(reader.Expect('}', "after object key:value pair"));
      break;
    }
    if (!first) KES_TRY(reader.Expect(',', "after object key:value pair"));
    if (reader.AtEnd()) return Fail(clientfiles::UnexpectedEnd());
    if (reader.Peek() != '"') return Fail("expected string key");
    std::string key = KES_TRY(reader.ReadString());
    if (key != "mcpServers") return Fail(fmt::format("unknown top-level field '{}'", key));
    if (seen) return Fail("only one mcpServers allowed");
    if (!reader.Expect(':', "after object key") || !reader.Expect('{', "looking for beginning of object")) {
      return Fail("mcpServers is not an object");
    }
    KES_TRY(readServers(reader, servers));
    seen = true;
  }
  // Rewriting the file would silently drop anything after the object, so
  // such a file is not ours to manage.
  if (!reader.AtEnd()) return Fail("unexpected content after top-level object");
  return servers;
}

Result<std::vector<OrderedMCPServer>> ParseMCPServersConfig(const std::string& path) {
  std::string text = KES_TRY(ReadFile(path, kMaxMCPServersFileBytes));
  return ParseMCPServersText(text);
}

std::string FormatMCPServersConfig(const std::vector<OrderedMCPServer>& servers) {
  std::string out = "{\n  \"mcpServers\": {\n";
  for (size_t i = 0; i < servers.size(); ++i) {
    appendIndentedString(out, "    ", servers[i].Name);
    out += ": ";
    appendServer(out, servers[i].Server);
    out += i + 1 < servers.size() ? ",\n" : "\n";
  }
  out += "  }\n}\n";
  return out;
}

Status WriteMCPServersConfigOrdered(const std::string& path, const std::vector<OrderedMCPServer>& servers) {
  return AtomicWriteFile(path, FormatMCPServersConfig(servers), kNewFileMode);
}

Status AddServerToConfig(const std::string& path, const std::string& name, const MCPServer& server) {
  return EditClientFile(path, kMaxMCPServersFileBytes, [&](std::string_view text) -> Result<std::string> {
    std::vector<OrderedMCPServer> servers = KES_TRY_WRAP(ParseMCPServersText(text), "failed to parse config");
    for (const OrderedMCPServer& entry : servers) {
      if (entry.Name == name) return Fail(fmt::format("server '{}' already exists in config", name));
    }
    servers.push_back({name, server});
    return FormatMCPServersConfig(servers);
  });
}

Status UpdateServerInConfig(const std::string& path, const std::string& name, const MCPServer& server) {
  return EditClientFile(path, kMaxMCPServersFileBytes, [&](std::string_view text) -> Result<std::string> {
    std::vector<OrderedMCPServer> servers = KES_TRY_WRAP(ParseMCPServersText(text), "failed to parse config");
    bool replaced = false;
    for (OrderedMCPServer& entry : servers) {
      if (entry.Name == name) {
        entry.Server = server;
        replaced = true;
        break;
      }
    }
    if (!replaced) servers.push_back({name, server});
    return FormatMCPServersConfig(servers);
  });
}

Result<MCPServer> RemoveServerFromConfig(const std::string& path, const std::string& name) {
  std::optional<MCPServer> removed;
  KES_TRY(EditClientFile(
      path, kMaxMCPServersFileBytes,
      [&](std::string_view text) -> Result<std::string> {
        std::vector<OrderedMCPServer> servers = KES_TRY_WRAP(ParseMCPServersText(text), "failed to parse config");
        std::vector<OrderedMCPServer> kept;
        kept.reserve(servers.size());
        removed.reset();
        for (OrderedMCPServer& entry : servers) {
          if (entry.Name == name) {
            removed = std::move(entry.Server);
          } else {
            kept.push_back(std::move(entry));
          }
        }
        if (!removed) return Fail(fmt::format("server '{}' not found", name));
        return FormatMCPServersConfig(kept);
      },
      "failed to write config"));
  return *removed;
}

}  // namespace kes
