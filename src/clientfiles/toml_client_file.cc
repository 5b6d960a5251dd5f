#include "clientfiles/toml_client_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

// toml++ is used header-only in this one file and built without exceptions,
// so that a parse returns its result instead of throwing. Debian's shared
// build of it is compiled with exceptions; nothing here links against it.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

namespace kes::clientfiles {
namespace {

constexpr std::string_view kServers = "mcp_servers";

// The members a rewritten entry writes itself.
constexpr std::string_view kRendered[] = {"command", "args", "env", "url", "http_headers"};
// Members Codex takes only for one transport: a stdio entry with a URL
// member (or the reverse) is a configuration Codex refuses.
constexpr std::string_view kStdioOnly[] = {"env_vars", "cwd"};
constexpr std::string_view kRemoteOnly[] = {"bearer_token", "bearer_token_env_var", "env_http_headers"};

template <std::size_t N>
bool isOneOf(std::string_view name, const std::string_view (&names)[N]) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

bool dropped(std::string_view member, bool remote) {
  return isOneOf(member, kRendered) || (remote ? isOneOf(member, kStdioOnly) : isOneOf(member, kRemoteOnly));
}

Result<toml::table> parseTOML(std::string_view text) {
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    const toml::source_position at = parsed.error().source().begin;
    return Fail(fmt::format("not valid toml (line {}, column {})", at.line, at.column));
  }
  return std::move(parsed).table();
}

std::string_view newlineOf(std::string_view text) {
  return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

// The byte offsets of the text's lines (numbered from 1, as toml++ does).
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') starts_.push_back(i + 1);
    }
  }
  std::size_t count() const { return starts_.size(); }
  std::size_t begin(std::size_t line) const {
    return line >= 1 && line <= starts_.size() ? starts_[line - 1] : text_.size();
  }
  // Just past the line's newline.
  std::size_t end(std::size_t line) const { return line < starts_.size() ? starts_[line] : text_.size(); }
  std::string_view text(std::size_t line) const { return text_.substr(begin(line), end(line) - begin(line)); }
  // toml++ counts columns in code points.
  std::size_t offset(const toml::source_position& at) const {
    std::size_t pos = begin(at.line);
    for (std::size_t column = 1; column < at.column && pos < text_.size();) {
      ++pos;
      if (pos >= text_.size() || (static_cast<unsigned char>(text_[pos]) & 0xC0) != 0x80) ++column;
    }
    return pos;
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
};

// The lines a node and everything under it stand on.
struct LineRange {
  std::size_t first = std::numeric_limits<std::size_t>::max();
  std::size_t last = 0;
  void add(const toml::source_region& region) {
    if (region.begin.line == 0) return;
    first = std::min<std::size_t>(first, region.begin.line);
    last = std::max<std::size_t>(last, std::max(region.begin.line, region.end.line));
  }
  void addNode(const toml::node& node) {
    add(node.source());
    if (const toml::table* table = node.as_table()) {
      for (auto&& [key, value] : *table) {
        add(key.source());
        addNode(value);
      }
    } else if (const toml::array* array = node.as_array()) {
      for (const toml::node& value : *array) addNode(value);
    }
  }
};

const toml::table* serversOf(const toml::table& doc) { return doc[kServers].as_table(); }

// The document as it reads without the entry; an empty servers table that
// only the entry's header made counts as none.
toml::table withoutEntry(toml::table doc, std::string_view name) {
  if (toml::table* servers = doc[kServers].as_table()) {
    servers->erase(name);
    if (servers->empty()) doc.erase(kServers);
  }
  return doc;
}

std::optional<std::string> stringOf(const toml::node& node) {
  const toml::value<std::string>* s = node.as_string();
  return s != nullptr ? std::optional<std::string>(s->get()) : std::nullopt;
}

std::optional<std::map<std::string, std::string>> stringMapOf(const toml::node& node) {
  const toml::table* table = node.as_table();
  if (table == nullptr) return std::nullopt;
  std::map<std::string, std::string> out;
  for (auto&& [key, value] : *table) {
    auto s = stringOf(value);
    if (!s) return std::nullopt;
    out[std::string(key.str())] = std::move(*s);
  }
  return out;
}

// Reads one member into the entry; false when its type is not one Codex
// could use.
bool decodeMember(std::string_view key, const toml::node& value, ClientEntry& entry) {
  MCPServer& s = entry.Server;
  if (key == "command" || key == "url") {
    auto v = stringOf(value);
    if (v) (key == "command" ? s.Command : s.URL) = std::move(*v);
    return v.has_value();
  }
  if (key == "args") {
    const toml::array* array = value.as_array();
    if (array == nullptr) return false;
    for (const toml::node& element : *array) {
      auto v = stringOf(element);
      if (!v) return false;
      s.Args.push_back(std::move(*v));
    }
    return true;
  }
  if (key == "env" || key == "http_headers") {
    auto v = stringMapOf(value);
    if (v) (key == "env" ? s.Env : s.Headers) = std::move(*v);
    return v.has_value();
  }
  if (key == "enabled") {
    const toml::value<bool>* b = value.as_boolean();
    if (b == nullptr) return false;
    entry.Disabled = !b->get();
  }
  return true;
}

std::optional<ClientEntry> decodeTable(std::string_view name, const toml::table& table) {
  ClientEntry entry;
  entry.Name = std::string(name);
  for (auto&& [key, value] : table) {
    if (!decodeMember(key.str(), value, entry)) return std::nullopt;
  }
  const MCPServer& s = entry.Server;
  const bool usable = (!s.Command.empty() && s.URL.empty()) || (!s.URL.empty() && s.Command.empty() && s.Args.empty());
  if (!usable) return std::nullopt;
  return entry;
}

bool sameServer(const MCPServer& a, const MCPServer& b) {
  return a.Command == b.Command && a.Args == b.Args && a.Env == b.Env && a.URL == b.URL && a.Headers == b.Headers;
}

std::string tomlString(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += fmt::format("\\u{:04X}", u);
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string tomlKey(std::string_view key) {
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  return bare ? std::string(key) : tomlString(key);
}

std::string inlineTable(const std::map<std::string, std::string>& values) {
  std::string out = "{ ";
  std::size_t i = 0;
  for (const auto& [key, value] : values) out += (i++ ? ", " : "") + tomlKey(key) + " = " + tomlString(value);
  return out + " }";
}

// The members that tell Codex how to reach server, one line each.
std::string transportLines(const MCPServer& server, std::string_view nl) {
  std::string out;
  const auto line = [&](std::string_view key, const std::string& value) {
    out += fmt::format("{} = {}{}", key, value, nl);
  };
  if (server.Command.empty() && !server.URL.empty()) {
    line("url", tomlString(server.URL));
    if (!server.Headers.empty()) line("http_headers", inlineTable(server.Headers));
    return out;
  }
  line("command", tomlString(server.Command));
  if (!server.Args.empty()) {
    std::string list = "[";
    for (std::size_t i = 0; i < server.Args.size(); ++i) list += (i ? ", " : "") + tomlString(server.Args[i]);
    line("args", list + "]");
  }
  if (!server.Env.empty()) line("env", inlineTable(server.Env));
  return out;
}

std::string notOwnTable(std::string_view name) {
  return fmt::format("server '{}' is not in its own [mcp_servers.{}] table", name, name);
}

// Where one entry's lines sit in the text.
struct Located {
  const toml::table* entry = nullptr;
  std::size_t headerLine = 0, lastLine = 0;
  std::size_t begin = 0, end = 0;  // byte offsets of those lines
};

// Whether line is the header of the entry's own table and nothing else.
bool isOwnHeader(std::string_view line, std::string_view name) {
  auto parsed = parseTOML(line);
  if (!parsed || parsed->size() != 1) return false;
  const toml::table* servers = serversOf(*parsed);
  if (servers == nullptr || servers->size() != 1) return false;
  const toml::table* entry = (*servers)[name].as_table();
  return entry != nullptr && entry->empty();
}

// The entry's lines: from its header to the last line of its keys and
// subtables. nullopt when there is no such entry; an error when it is not
// in a table of its own lines (an inline table, dotted keys, or another
// table between its parts).
Result<std::optional<Located>> locateEntry(std::string_view text, const toml::table& doc, const Lines& lines,
                                           std::string_view name) {
  const toml::table* servers = serversOf(doc);
  const toml::node* node = servers != nullptr ? servers->get(name) : nullptr;
  if (node == nullptr) return std::optional<Located>();
  const toml::table* entry = node->as_table();
  if (entry == nullptr || entry->is_inline()) return Fail(notOwnTable(name));
  Located at;
  at.entry = entry;
  at.headerLine = entry->source().begin.line;
  if (at.headerLine == 0 || !isOwnHeader(lines.text(at.headerLine), name)) return Fail(notOwnTable(name));
  LineRange range;
  range.add(entry->source());
  range.addNode(*entry);
  if (range.first < at.headerLine) return Fail(notOwnTable(name));
  at.lastLine = range.last;
  at.begin = lines.begin(at.headerLine);
  at.end = lines.end(at.lastLine);
  // Those lines hold the entry and only the entry.
  std::string rest(text.substr(0, at.begin));
  rest.append(text.substr(at.end));
  auto left = parseTOML(rest);
  if (!left || withoutEntry(*left, name) != withoutEntry(doc, name)) return Fail(notOwnTable(name));
  return std::optional<Located>(at);
}

// Checks the edited text: it reads as TOML, the rest of the document is as
// it was, and the entry reads as want (or is gone, when want is null).
Status verify(const toml::table& before, std::string_view after, std::string_view name, const MCPServer* want) {
  auto doc = parseTOML(after);
  if (!doc) return Fail(Error::Wrap("edited file does not read back", doc.error()));
  if (withoutEntry(*doc, name) != withoutEntry(before, name)) return Fail("edited file does not read back");
  const toml::table* servers = serversOf(*doc);
  const toml::table* entry = servers != nullptr ? (*servers)[name].as_table() : nullptr;
  if (want == nullptr) {
    if (entry != nullptr) return Fail("edited file does not read back");
    return Ok();
  }
  auto decoded = entry != nullptr ? decodeTable(name, *entry) : std::nullopt;
  if (!decoded || !sameServer(decoded->Server, *want)) return Fail("edited file does not read back");
  return Ok();
}

std::string splice(std::string_view text, std::size_t begin, std::size_t end, std::string_view with) {
  std::string out(text.substr(0, begin));
  out.append(with);
  out.append(text.substr(end));
  return out;
}

// text with block appended after a blank line.
std::string appended(std::string_view text, std::string_view block) {
  std::string out(text);
  const std::string_view nl = newlineOf(text);
  if (!out.empty() && !out.ends_with('\n')) out += nl;
  if (!out.empty()) out += nl;
  out += block;
  return out;
}

std::string renderedEntry(std::string_view text, const Lines& lines, const Located& at, const MCPServer& server) {
  const std::string_view nl = newlineOf(text);
  const bool remote = server.Command.empty() && !server.URL.empty();
  std::vector<bool> drop(lines.count() + 1, false);
  for (auto&& [key, value] : *at.entry) {
    if (!dropped(key.str(), remote)) continue;
    LineRange range;
    range.add(key.source());
    range.addNode(value);
    for (std::size_t line = range.first; line <= range.last && line < drop.size(); ++line) drop[line] = true;
  }
  std::string out(lines.text(at.headerLine));
  if (!out.ends_with('\n')) out += nl;
  out += transportLines(server, nl);
  std::vector<std::string_view> kept;
  for (std::size_t line = at.headerLine + 1; line <= at.lastLine; ++line) {
    if (!drop[line]) kept.push_back(lines.text(line));
  }
  // A blank line that stood before a dropped subtable is not left at the end.
  while (!kept.empty() && kept.back().find_first_not_of(" \t\r\n") == std::string_view::npos) kept.pop_back();
  for (std::string_view line : kept) out += line;
  return out;
}

}  // namespace

std::optional<ClientEntry> DecodeTOMLClientEntry(std::string_view name, std::string_view text) {
  std::optional<ClientEntry> entry;
  if (auto doc = parseTOML(text); doc && serversOf(*doc) != nullptr) {
    if (const toml::table* table = (*serversOf(*doc))[name].as_table()) entry = decodeTable(name, *table);
  } else if (auto value = parseTOML("v = " + std::string(text))) {
    if (const toml::table* table = (*value)["v"].as_table()) entry = decodeTable(name, *table);
  }
  if (entry) entry->Text = std::string(text);
  return entry;
}

Result<std::vector<ClientEntry>> ReadTOMLClientText(std::string_view text) {
  const toml::table doc = KES_TRY(parseTOML(text));
  const toml::node* node = doc.get(kServers);
  if (node == nullptr) return Fail("no mcp_servers field");
  const toml::table* servers = node->as_table();
  if (servers == nullptr) return Fail("mcp_servers is not a table");
  std::vector<std::pair<std::string_view, const toml::table*>> tables;
  for (auto&& [key, value] : *servers) {
    if (const toml::table* table = value.as_table()) tables.emplace_back(key.str(), table);
  }
  // In file order.
  std::stable_sort(tables.begin(), tables.end(), [](const auto& a, const auto& b) {
    const toml::source_position pa = a.second->source().begin, pb = b.second->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  const Lines lines(text);
  std::vector<ClientEntry> out;
  for (const auto& [name, table] : tables) {
    auto entry = decodeTable(name, *table);
    if (!entry) continue;
    // The entry's own bytes, to give back later; an entry that is not in a
    // table of its own lines keeps its value's text, and is not edited.
    if (auto at = locateEntry(text, doc, lines, name); at && *at) {
      entry->Text = std::string(text.substr((*at)->begin, (*at)->end - (*at)->begin));
    } else if (table->is_inline()) {
      const std::size_t begin = lines.offset(table->source().begin);
      entry->Text = std::string(text.substr(begin, lines.offset(table->source().end) - begin));
    }
    out.push_back(std::move(*entry));
  }
  return out;
}

Result<std::string> PutTOMLClientEntry(std::string_view text, const std::string& name, const MCPServer& server) {
  const toml::table doc = KES_TRY(parseTOML(text));
  const Lines lines(text);
  const std::optional<Located> at = KES_TRY(locateEntry(text, doc, lines, name));
  if (!at) return AddTOMLClientEntry(text, name, server);
  std::string out = splice(text, at->begin, at->end, renderedEntry(text, lines, *at, server));
  KES_TRY(verify(doc, out, name, &server));
  return out;
}

Result<std::string> AddTOMLClientEntry(std::string_view text, const std::string& name, const MCPServer& server) {
  const toml::table doc = KES_TRY(parseTOML(text));
  const toml::table* servers = serversOf(doc);
  if (servers != nullptr && servers->contains(name)) {
    return Fail(fmt::format("server '{}' already exists in config", name));
  }
  const std::string_view nl = newlineOf(text);
  std::string out = appended(text, fmt::format("[mcp_servers.{}]{}{}", tomlKey(name), nl, transportLines(server, nl)));
  KES_TRY(verify(doc, out, name, &server));
  return out;
}

Result<std::string> RestoreTOMLClientEntry(std::string_view text, const std::string& name, std::string_view saved) {
  auto decoded = DecodeTOMLClientEntry(name, saved);
  if (!decoded) return Fail(fmt::format("saved entry of '{}' is not a server", name));
  const toml::table doc = KES_TRY(parseTOML(text));
  const Lines lines(text);
  const std::optional<Located> at = KES_TRY(locateEntry(text, doc, lines, name));
  std::string block(saved);
  // Saved from the end of a file that had no last newline.
  if (at && !block.ends_with('\n') && at->end < text.size()) block += newlineOf(text);
  std::string out = at ? splice(text, at->begin, at->end, block) : appended(text, saved);
  KES_TRY(verify(doc, out, name, &decoded->Server));
  return out;
}

Result<std::string> SetTOMLClientEntryCommand(std::string_view text, const std::string& name,
                                              std::string_view command) {
  const toml::table doc = KES_TRY(parseTOML(text));
  const Lines lines(text);
  const std::optional<Located> at = KES_TRY(locateEntry(text, doc, lines, name));
  if (!at) return Fail(fmt::format("server '{}' not found", name));
  const toml::node* found = at->entry->get("command");
  auto entry = decodeTable(name, *at->entry);
  if (found == nullptr || !found->is_string() || !entry) return Fail(fmt::format("server '{}' has no command", name));
  const std::size_t begin = lines.offset(found->source().begin);
  std::string out = splice(text, begin, lines.offset(found->source().end), tomlString(command));
  entry->Server.Command = std::string(command);
  KES_TRY(verify(doc, out, name, &entry->Server));
  return out;
}

Result<RemovedTOMLEntry> RemoveTOMLClientEntry(std::string_view text, const std::string& name) {
  const toml::table doc = KES_TRY(parseTOML(text));
  const Lines lines(text);
  const std::optional<Located> at = KES_TRY(locateEntry(text, doc, lines, name));
  if (!at) return Fail(fmt::format("server '{}' not found", name));
  const std::string saved(text.substr(at->begin, at->end - at->begin));
  RemovedTOMLEntry removed;
  removed.Entry = decodeTable(name, *at->entry).value_or(ClientEntry{name, {}, {}, false, {}});
  removed.Entry.Text = saved;
  removed.Text = splice(text, at->begin, at->end, "");
  KES_TRY(verify(doc, removed.Text, name, nullptr));
  return removed;
}

}  // namespace kes::clientfiles
