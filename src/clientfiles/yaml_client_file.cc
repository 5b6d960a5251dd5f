#include "clientfiles/yaml_client_file.h"

#include <fmt/format.h>
#include <yaml.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>

#include "base/json.h"

namespace kes::clientfiles {
namespace {

// How a file holds its servers: Goose's mapping keyed by name, or
// Continue's sequence of entries that name themselves.
struct Dialect {
  std::string_view servers;  // the top-level key
  bool listed;               // a sequence of entries, each with its "name"
  std::string_view command;  // the member holding the program
};
constexpr Dialect kGoose{"extensions", false, "cmd"};
constexpr Dialect kContinue{"mcpServers", true, "command"};

const Dialect& dialectOf(YAMLServers servers) { return servers == YAMLServers::kContinueList ? kContinue : kGoose; }

// The members a rewritten entry writes itself.
constexpr std::string_view kRendered[] = {"type", "cmd", "args", "envs", "uri", "url", "headers"};
constexpr std::string_view kContinueRendered[] = {"type", "command", "args", "env", "url"};
// Nesting deeper than this is refused: an alias may make a node its own
// descendant.
constexpr int kMaxDepth = 32;

bool isRendered(const Dialect& d, std::string_view member) {
  if (d.listed)
    return std::find(std::begin(kContinueRendered), std::end(kContinueRendered), member) != std::end(kContinueRendered);
  return std::find(std::begin(kRendered), std::end(kRendered), member) != std::end(kRendered);
}

std::string_view newlineOf(std::string_view text) {
  return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

// The byte offsets of the text's lines, numbered from 0 and broken where
// libyaml breaks them: at "\n", "\r\n", a lone "\r", and U+0085, U+2028
// and U+2029.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto at = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
      std::size_t width = 0;
      if (at(0) == '\n') width = 1;
      if (at(0) == '\r') width = at(1) == '\n' ? 2 : 1;
      if (at(0) == 0xC2 && at(1) == 0x85) width = 2;
      if (at(0) == 0xE2 && at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9)) width = 3;
      if (width == 0) continue;
      i += width - 1;
      starts_.push_back(i + 1);
    }
  }
  std::size_t begin(std::size_t line) const { return line < starts_.size() ? starts_[line] : text_.size(); }
  // The byte offset of a mark: libyaml counts columns in characters.
  std::size_t offset(const yaml_mark_t& mark) const {
    std::size_t at = begin(mark.line);
    for (std::size_t column = 0; column < mark.column && at < text_.size(); ++column) {
      ++at;
      while (at < text_.size() && (static_cast<unsigned char>(text_[at]) & 0xC0) == 0x80) ++at;
    }
    return at;
  }
  // Only white space stands before the mark on its line.
  bool startsLine(const yaml_mark_t& mark) const {
    const std::string_view before = text_.substr(begin(mark.line), offset(mark) - begin(mark.line));
    return before.find_first_not_of(" \t") == std::string_view::npos;
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
};

// One parsed document; its nodes keep their marks in the text.
class Document {
 public:
  static Result<std::unique_ptr<Document>> Parse(std::string_view text) {
    auto doc = std::unique_ptr<Document>(new Document());
    yaml_parser_t parser;
    if (yaml_parser_initialize(&parser) == 0) return Fail("not valid yaml");
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    const bool loaded = yaml_parser_load(&parser, &doc->doc_) != 0;
    std::string error;
    if (!loaded) {
      error = fmt::format("not valid yaml (line {}, column {})", parser.problem_mark.line + 1,
                          parser.problem_mark.column + 1);
    } else {
      doc->loaded_ = true;
      yaml_document_t next;
      if (yaml_parser_load(&parser, &next) == 0) {
        error = "not valid yaml";
      } else {
        if (yaml_document_get_root_node(&next) != nullptr) error = "expected one yaml document";
        yaml_document_delete(&next);
      }
    }
    yaml_parser_delete(&parser);
    if (!error.empty()) return Fail(error);
    return doc;
  }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document() {
    if (loaded_) yaml_document_delete(&doc_);
  }
  yaml_node_t* root() { return yaml_document_get_root_node(&doc_); }
  yaml_node_t* node(int id) { return yaml_document_get_node(&doc_, id); }

 private:
  Document() = default;
  yaml_document_t doc_{};
  bool loaded_ = false;
};

std::optional<std::string> scalar(const yaml_node_t* node) {
  if (node == nullptr || node->type != YAML_SCALAR_NODE) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(node->data.scalar.value), node->data.scalar.length);
}

struct Pair {
  yaml_node_t* key;
  yaml_node_t* value;
};

std::vector<Pair> pairsOf(Document& doc, const yaml_node_t* node) {
  std::vector<Pair> out;
  if (node == nullptr || node->type != YAML_MAPPING_NODE) return out;
  for (auto* p = node->data.mapping.pairs.start; p < node->data.mapping.pairs.top; ++p) {
    out.push_back({doc.node(p->key), doc.node(p->value)});
  }
  return out;
}

bool isBlockMapping(const yaml_node_t* node) {
  return node != nullptr && node->type == YAML_MAPPING_NODE && node->data.mapping.style == YAML_BLOCK_MAPPING_STYLE;
}

// A key with nothing after it ("extensions:" once its last entry is gone).
bool isNull(const yaml_node_t* node) {
  if (node == nullptr || node->type != YAML_SCALAR_NODE || node->data.scalar.style != YAML_PLAIN_SCALAR_STYLE)
    return false;
  const std::string_view v(reinterpret_cast<const char*>(node->data.scalar.value), node->data.scalar.length);
  return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
}

// New entries go on lines of their own at the end of the servers.
bool appendable(const Dialect& d, const yaml_node_t* servers) {
  if (d.listed)
    return isNull(servers) || (servers != nullptr && servers->type == YAML_SEQUENCE_NODE &&
                               servers->data.sequence.style == YAML_BLOCK_SEQUENCE_STYLE);
  return isBlockMapping(servers) || isNull(servers);
}

// The last line holding anything of node; nullopt past the depth limit.
std::optional<std::size_t> lastLine(Document& doc, const Lines& lines, const yaml_node_t* node, int depth = 0) {
  if (depth > kMaxDepth) return std::nullopt;
  const bool block = (node->type == YAML_MAPPING_NODE && node->data.mapping.style == YAML_BLOCK_MAPPING_STYLE) ||
                     (node->type == YAML_SEQUENCE_NODE && node->data.sequence.style == YAML_BLOCK_SEQUENCE_STYLE);
  if (!block) {
    // A node's end mark stands just past it, or at the start of the next
    // line when it ends with its line (a block scalar).
    const yaml_mark_t& end = node->end_mark;
    return end.line > node->start_mark.line && lines.startsLine(end) ? end.line - 1 : end.line;
  }
  std::size_t last = node->start_mark.line;
  const auto take = [&](int id) -> bool {
    auto line = lastLine(doc, lines, doc.node(id), depth + 1);
    if (line) last = std::max(last, *line);
    return line.has_value();
  };
  if (node->type == YAML_SEQUENCE_NODE) {
    for (auto* item = node->data.sequence.items.start; item < node->data.sequence.items.top; ++item) {
      if (!take(*item)) return std::nullopt;
    }
  } else {
    for (auto* p = node->data.mapping.pairs.start; p < node->data.mapping.pairs.top; ++p) {
      if (!take(p->key) || !take(p->value)) return std::nullopt;
    }
  }
  return last;
}

// Every node under node starts within [first, last]: an alias to a node
// elsewhere in the file would be left behind by an edit of these lines.
bool within(Document& doc, const yaml_node_t* node, std::size_t first, std::size_t last, int depth = 0) {
  if (depth > kMaxDepth) return false;
  if (node->start_mark.line < first || node->start_mark.line > last) return false;
  if (node->type == YAML_SEQUENCE_NODE) {
    for (auto* item = node->data.sequence.items.start; item < node->data.sequence.items.top; ++item) {
      if (!within(doc, doc.node(*item), first, last, depth + 1)) return false;
    }
  } else if (node->type == YAML_MAPPING_NODE) {
    for (auto* p = node->data.mapping.pairs.start; p < node->data.mapping.pairs.top; ++p) {
      if (!within(doc, doc.node(p->key), first, last, depth + 1) ||
          !within(doc, doc.node(p->value), first, last, depth + 1))
        return false;
    }
  }
  return true;
}

std::optional<std::vector<std::string>> stringList(Document& doc, const yaml_node_t* node) {
  std::vector<std::string> out;
  if (node->type != YAML_SEQUENCE_NODE) return std::nullopt;
  for (auto* item = node->data.sequence.items.start; item < node->data.sequence.items.top; ++item) {
    auto s = scalar(doc.node(*item));
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

std::optional<std::map<std::string, std::string>> stringMap(Document& doc, const yaml_node_t* node) {
  std::map<std::string, std::string> out;
  if (node->type != YAML_MAPPING_NODE) return std::nullopt;
  for (const Pair& p : pairsOf(doc, node)) {
    auto k = scalar(p.key);
    auto v = scalar(p.value);
    if (!k || !v) return std::nullopt;
    out[*k] = std::move(*v);
  }
  return out;
}

// A Continue entry as Continue reads it (docs.continue.dev/customize/
// deep-dives/mcp): "type" stdio, sse or streamable-http; command, args and
// env, or url.
std::optional<ClientEntry> decodeContinue(Document& doc, std::string_view name, const yaml_node_t* value) {
  if (value == nullptr || value->type != YAML_MAPPING_NODE) return std::nullopt;
  ClientEntry entry;
  entry.Name = std::string(name);
  MCPServer& s = entry.Server;
  std::string type;
  for (const Pair& p : pairsOf(doc, value)) {
    auto key = scalar(p.key);
    if (!key) return std::nullopt;
    if (*key == "<<") return std::nullopt;  // merged from elsewhere
    bool ok = true;
    if (*key == "type" || *key == "command" || *key == "url") {
      auto v = scalar(p.value);
      ok = v.has_value();
      if (ok) (*key == "type" ? type : *key == "command" ? s.Command : s.URL) = std::move(*v);
    } else if (*key == "args") {
      auto v = stringList(doc, p.value);
      ok = v.has_value();
      if (ok) s.Args = std::move(*v);
    } else if (*key == "env") {
      auto v = stringMap(doc, p.value);
      ok = v.has_value();
      if (ok) s.Env = std::move(*v);
    }
    if (!ok) return std::nullopt;
  }
  if ((type.empty() || type == "stdio") && !s.Command.empty()) {
    s.URL.clear();
    return entry;
  }
  if ((type == "sse" || type == "streamable-http") && !s.URL.empty() && s.Command.empty()) {
    s.Args.clear();
    s.Env.clear();
    return entry;
  }
  return std::nullopt;
}

// An entry's value as Goose reads it; nullopt when it is not a server Goose
// could start or reach (its built-in extensions among them).
std::optional<ClientEntry> decodeValue(Document& doc, std::string_view name, const yaml_node_t* value) {
  if (value == nullptr || value->type != YAML_MAPPING_NODE) return std::nullopt;
  ClientEntry entry;
  entry.Name = std::string(name);
  MCPServer& s = entry.Server;
  std::string type;
  for (const Pair& p : pairsOf(doc, value)) {
    auto key = scalar(p.key);
    if (!key) return std::nullopt;
    if (*key == "<<") return std::nullopt;  // merged from elsewhere
    bool ok = true;
    if (*key == "type" || *key == "cmd" || *key == "uri") {
      auto v = scalar(p.value);
      ok = v.has_value();
      if (ok) (*key == "type" ? type : *key == "cmd" ? s.Command : s.URL) = std::move(*v);
    } else if (*key == "args") {
      auto v = stringList(doc, p.value);
      ok = v.has_value();
      if (ok) s.Args = std::move(*v);
    } else if (*key == "envs" || *key == "headers") {
      auto v = stringMap(doc, p.value);
      ok = v.has_value();
      if (ok) (*key == "envs" ? s.Env : s.Headers) = std::move(*v);
    } else if (*key == "enabled") {
      entry.Disabled = scalar(p.value) == "false";
    }
    if (!ok) return std::nullopt;
  }
  if (type == "stdio" && !s.Command.empty()) {
    s.URL.clear();
    s.Headers.clear();
    return entry;
  }
  if ((type == "sse" || type == "streamable_http") && !s.URL.empty()) {
    s.Command.clear();
    s.Args.clear();
    s.Env.clear();
    return entry;
  }
  return std::nullopt;
}

// Where one entry sits: whole lines, its key's line first.
struct Span {
  std::string name;
  yaml_node_t* key = nullptr;
  yaml_node_t* value = nullptr;
  std::size_t first = 0, last = 0;  // lines
  std::size_t begin = 0, end = 0;   // bytes
  bool editable = false;            // block style, on lines of its own
};

struct Parsed {
  std::unique_ptr<Document> doc;
  std::unique_ptr<Lines> lines;
  // Why no entry of the file is edited, or "".
  std::string uneditable;
  yaml_node_t* serversKey = nullptr;
  yaml_node_t* servers = nullptr;
  std::vector<Span> spans;
};

// The entry's name: its key (Goose), or its "name" member (Continue).
std::optional<std::string> nameOf(Document& doc, const Dialect& d, const Pair& p) {
  if (!d.listed) return scalar(p.key);
  for (const Pair& m : pairsOf(doc, p.value)) {
    if (scalar(m.key) == "name") return scalar(m.value);
  }
  return std::nullopt;
}

// The entries of the servers node as key and value pairs; a sequence's
// items stand as their own keys.
std::vector<Pair> entriesOf(Document& doc, const Dialect& d, const yaml_node_t* servers) {
  if (!d.listed) return pairsOf(doc, servers);
  std::vector<Pair> out;
  if (servers == nullptr || servers->type != YAML_SEQUENCE_NODE) return out;
  for (auto* item = servers->data.sequence.items.start; item < servers->data.sequence.items.top; ++item) {
    yaml_node_t* node = doc.node(*item);
    out.push_back({node, node});
  }
  return out;
}

// A sequence item whose line holds only its "- " before it.
bool startsItemLine(const Lines& lines, std::string_view text, const yaml_node_t* item) {
  const std::size_t begin = lines.begin(item->start_mark.line);
  std::string_view before = text.substr(begin, lines.offset(item->start_mark) - begin);
  const std::size_t dash = before.find_first_not_of(" ");
  if (dash == std::string_view::npos || before[dash] != '-') return false;
  return before.substr(dash + 1).find_first_not_of(" ") == std::string_view::npos && before.size() > dash + 1;
}

Result<Parsed> parse(std::string_view text, const Dialect& d) {
  Parsed out;
  out.doc = KES_TRY(Document::Parse(text));
  out.lines = std::make_unique<Lines>(text);
  yaml_node_t* root = out.doc->root();
  if (root == nullptr || root->type != YAML_MAPPING_NODE) return Fail("expected top-level mapping");
  for (const Pair& p : pairsOf(*out.doc, root)) {
    if (scalar(p.key) != d.servers) continue;
    if (out.servers != nullptr) return Fail(fmt::format("only one {} allowed", d.servers));
    out.serversKey = p.key;
    out.servers = p.value;
  }
  if (out.servers == nullptr) return Fail(fmt::format("no {} field", d.servers));
  const yaml_node_type_t kind = d.listed ? YAML_SEQUENCE_NODE : YAML_MAPPING_NODE;
  if (out.servers->type != kind && !isNull(out.servers))
    return Fail(fmt::format("{} is not a {}", d.servers, d.listed ? "list" : "mapping"));
  const bool block = d.listed ? appendable(d, out.servers) && !isNull(out.servers) : isBlockMapping(out.servers);
  for (const Pair& p : entriesOf(*out.doc, d, out.servers)) {
    auto name = nameOf(*out.doc, d, p);
    if (!name) continue;
    // Goose refuses a mapping with a key twice; Continue would run one of
    // two entries of a name, so neither is edited.
    if (std::any_of(out.spans.begin(), out.spans.end(), [&](const Span& s) { return s.name == *name; }))
      return Fail(fmt::format("server '{}' defined twice", *name));
    Span span{*name, p.key, p.value};
    span.first = p.key->start_mark.line;
    auto last = lastLine(*out.doc, *out.lines, p.value);
    if (!last) continue;
    span.last = std::max(span.first, *last);
    span.begin = out.lines->begin(span.first);
    span.end = out.lines->begin(span.last + 1);
    const bool ownLine =
        d.listed ? startsItemLine(*out.lines, text, p.value) : out.lines->startsLine(p.key->start_mark);
    span.editable = block && isBlockMapping(p.value) && ownLine && within(*out.doc, p.value, span.first, span.last);
    out.spans.push_back(std::move(span));
  }
  // A line broken by a lone carriage return joins the next one when a line
  // after it goes.
  for (std::size_t i = text.find('\r'); i != std::string_view::npos; i = text.find('\r', i + 1)) {
    if (i + 1 == text.size() || text[i + 1] != '\n')
      out.uneditable = "lines broken by a lone carriage return are not edited";
  }
  // Two entries on one line cannot be edited apart.
  for (std::size_t i = 1; i < out.spans.size(); ++i) {
    if (out.spans[i].first <= out.spans[i - 1].last) out.spans[i].editable = out.spans[i - 1].editable = false;
  }
  return out;
}

std::string quoted(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

// A key as Goose writes it: plain where nothing in it means anything else.
std::string keyText(std::string_view key) {
  const bool plain = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  return plain && key.front() != '-' ? std::string(key) : quoted(key);
}

std::string flowList(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + quoted(values[i]);
  return out + "]";
}

std::string flowMap(const std::map<std::string, std::string>& values) {
  std::string out = "{";
  std::size_t i = 0;
  for (const auto& [k, v] : values) out += (i++ ? ", " : "") + quoted(k) + ": " + quoted(v);
  return out + "}";
}

bool isSSE(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  while (url.ends_with('/')) url.remove_suffix(1);
  return url.ends_with("/sse");
}

// The lines that tell the client how to reach server.
std::string transportLines(const Dialect& d, const MCPServer& server, std::string_view indent, std::string_view nl) {
  std::string out;
  const auto line = [&](std::string_view key, const std::string& value) {
    out += std::string(indent) + std::string(key) + ": " + value + std::string(nl);
  };
  if (d.listed) {
    if (!server.Command.empty()) {
      line("type", "stdio");
      line("command", quoted(server.Command));
      if (!server.Args.empty()) line("args", flowList(server.Args));
      if (!server.Env.empty()) line("env", flowMap(server.Env));
      return out;
    }
    line("type", isSSE(server.URL) ? "sse" : "streamable-http");
    line("url", quoted(server.URL));
    return out;
  }
  if (!server.Command.empty()) {
    line("type", "stdio");
    line("cmd", quoted(server.Command));
    if (!server.Args.empty()) line("args", flowList(server.Args));
    if (!server.Env.empty()) line("envs", flowMap(server.Env));
    return out;
  }
  line("type", isSSE(server.URL) ? "sse" : "streamable_http");
  line("uri", quoted(server.URL));
  if (!server.Headers.empty()) line("headers", flowMap(server.Headers));
  return out;
}

std::optional<ClientEntry> decodeEntry(Document& doc, const Dialect& d, std::string_view name,
                                       const yaml_node_t* value) {
  return d.listed ? decodeContinue(doc, name, value) : decodeValue(doc, name, value);
}

const Span* findSpan(const Parsed& parsed, std::string_view name) {
  for (const Span& span : parsed.spans) {
    if (span.name == name) return &span;
  }
  return nullptr;
}

Result<const Span*> editableSpan(const Parsed& parsed, std::string_view name) {
  const Span* span = findSpan(parsed, name);
  if (span == nullptr) return Fail(fmt::format("server '{}' not found", name));
  if (!parsed.uneditable.empty()) return Fail(parsed.uneditable);
  if (!span->editable) return Fail(fmt::format("server '{}' is not written in block style on lines of its own", name));
  return span;
}

std::string spliced(std::string_view text, std::size_t begin, std::size_t end, std::string_view with) {
  std::string out;
  out.reserve(text.size() + with.size());
  out.append(text.substr(0, begin));
  out.append(with);
  out.append(text.substr(end));
  return out;
}

// The new text reads back, with name's entry reading as server (or gone).
Status checkBack(const Dialect& d, std::string_view text, std::string_view name, const MCPServer* server) {
  Parsed parsed = KES_TRY_WRAP(parse(text, d), "edited file does not read back");
  const Span* span = findSpan(parsed, name);
  if (server == nullptr) {
    if (span != nullptr) return Fail("edited file does not read back");
    return Ok();
  }
  auto entry = span ? decodeEntry(*parsed.doc, d, name, span->value) : std::nullopt;
  if (!entry || entry->Server.Command != server->Command || entry->Server.Args != server->Args ||
      entry->Server.URL != server->URL)
    return Fail("edited file does not read back");
  return Ok();
}

// The entry's lines with its transport members replaced: its key's line
// (Goose) or what stands before its first member ("- ", Continue), then
// every member it keeps (and the lines between members) as they were.
std::string rewritten(const Dialect& d, const Parsed& parsed, std::string_view text, const Span& span,
                      const MCPServer& server) {
  const Lines& lines = *parsed.lines;
  const std::string_view nl = newlineOf(text);
  std::vector<Pair> members = pairsOf(*parsed.doc, span.value);
  std::string indent(span.value->start_mark.column, ' ');
  // Where the first member written starts: after the key's line, or after
  // the item's dash on its own line.
  const std::size_t head = d.listed ? lines.offset(span.value->start_mark) : lines.begin(span.first + 1);
  std::string out(text.substr(span.begin, head - span.begin));
  std::size_t at = head;
  bool placed = false;
  bool first = true;
  // The first line written after a dash goes without its indentation.
  const auto put = [&](std::string_view piece) {
    if (first && d.listed && piece.starts_with(indent)) piece.remove_prefix(indent.size());
    out.append(piece);
    first = false;
  };
  // Comments and blank lines before a member go with the next member
  // written; those after the last one written would fall outside the
  // entry's lines (its saved text gives them back).
  std::string pending;
  for (const Pair& m : members) {
    const std::size_t start = d.listed && m.key->start_mark.line == span.first ? lines.offset(m.key->start_mark)
                                                                               : lines.begin(m.key->start_mark.line);
    const std::size_t end = lines.begin(*lastLine(*parsed.doc, lines, m.value) + 1);
    if (start > at) pending.append(text.substr(at, start - at));
    if (!isRendered(d, scalar(m.key).value_or(""))) {
      if (!pending.empty()) put(pending);
      put(text.substr(start, end - start));
      pending.clear();
    } else if (!placed) {
      if (!pending.empty()) put(pending);
      put(transportLines(d, server, indent, nl));
      pending.clear();
      placed = true;
    }
    at = std::max(at, end);
  }
  if (!placed) put(transportLines(d, server, indent, nl));
  return out;
}

}  // namespace

Result<std::vector<ClientEntry>> ReadYAMLClientText(std::string_view text, YAMLServers servers) {
  const Dialect& d = dialectOf(servers);
  Parsed parsed = KES_TRY(parse(text, d));
  std::vector<ClientEntry> out;
  for (const Span& span : parsed.spans) {
    auto entry = decodeEntry(*parsed.doc, d, span.name, span.value);
    if (!entry) continue;
    entry->Text = std::string(text.substr(span.begin, span.end - span.begin));
    out.push_back(std::move(*entry));
  }
  return out;
}

std::optional<ClientEntry> DecodeYAMLClientEntry(std::string_view name, std::string_view text, YAMLServers servers) {
  const Dialect& d = dialectOf(servers);
  auto parsed = parse(std::string(d.servers) + ":\n" + std::string(text), d);
  if (!parsed || parsed->spans.size() != 1 || parsed->spans[0].name != name) return std::nullopt;
  auto entry = decodeEntry(*parsed->doc, d, name, parsed->spans[0].value);
  if (entry) entry->Text = std::string(text);
  return entry;
}

Result<std::string> PutYAMLClientEntry(std::string_view text, const std::string& name, const MCPServer& server,
                                       YAMLServers servers) {
  const Dialect& d = dialectOf(servers);
  Parsed parsed = KES_TRY_WRAP(parse(text, d), "failed to parse config");
  if (findSpan(parsed, name) == nullptr) return AddYAMLClientEntry(text, name, server, servers);
  const Span* span = KES_TRY(editableSpan(parsed, name));
  std::string out = spliced(text, span->begin, span->end, rewritten(d, parsed, text, *span, server));
  KES_TRY(checkBack(d, out, name, &server));
  return out;
}

Result<std::string> AddYAMLClientEntry(std::string_view text, const std::string& name, const MCPServer& server,
                                       YAMLServers servers) {
  const Dialect& d = dialectOf(servers);
  Parsed parsed = KES_TRY_WRAP(parse(text, d), "failed to parse config");
  if (findSpan(parsed, name) != nullptr) return Fail(fmt::format("server '{}' already exists in config", name));
  if (!parsed.uneditable.empty()) return Fail(parsed.uneditable);
  if (!appendable(d, parsed.servers)) return Fail(fmt::format("{} is not written in block style", d.servers));
  const std::string_view nl = newlineOf(text);
  // As the other entries are indented, or one step under the servers key.
  std::string keyIndent = "  ", memberIndent = "    ";
  std::size_t at = parsed.lines->begin(parsed.serversKey->start_mark.line + 1);
  if (!parsed.spans.empty()) {
    const Span& last = parsed.spans.back();
    if (d.listed) {
      const std::size_t lineBegin = parsed.lines->begin(last.first);
      const std::string_view before = text.substr(lineBegin, parsed.lines->offset(last.value->start_mark) - lineBegin);
      keyIndent.assign(before.find('-') == std::string_view::npos ? 0 : before.find('-'), ' ');
      memberIndent.assign(last.value->start_mark.column, ' ');
    } else {
      keyIndent.assign(last.key->start_mark.column, ' ');
      if (last.value->type == YAML_MAPPING_NODE && last.value->start_mark.column > last.key->start_mark.column) {
        memberIndent.assign(last.value->start_mark.column, ' ');
      } else {
        memberIndent = keyIndent + "  ";
      }
    }
    at = last.end;
  }
  std::string entry;
  if (d.listed) {
    const std::string dash = keyIndent + "- ";
    const std::string indent = memberIndent.size() > dash.size() ? memberIndent : std::string(dash.size(), ' ');
    entry = dash + "name: " + quoted(name) + std::string(nl) + transportLines(d, server, indent, nl);
  } else {
    entry = keyIndent + keyText(name) + ":" + std::string(nl);
    entry += memberIndent + "name: " + quoted(name) + std::string(nl);
    entry += memberIndent + "enabled: true" + std::string(nl);
    entry += transportLines(d, server, memberIndent, nl);
  }
  std::string prefix;
  if (at > 0 && at == text.size() && text.back() != '\n') prefix = nl;
  std::string out = spliced(text, at, at, prefix + entry);
  KES_TRY(checkBack(d, out, name, &server));
  return out;
}

Result<std::string> RestoreYAMLClientEntry(std::string_view text, const std::string& name, std::string_view saved,
                                           YAMLServers servers) {
  const Dialect& d = dialectOf(servers);
  auto decoded = DecodeYAMLClientEntry(name, saved, servers);
  if (!decoded) return Fail(fmt::format("saved entry of '{}' is not a server", name));
  Parsed parsed = KES_TRY_WRAP(parse(text, d), "failed to parse config");
  std::string out;
  if (findSpan(parsed, name) == nullptr) {
    if (!parsed.uneditable.empty()) return Fail(parsed.uneditable);
    if (!appendable(d, parsed.servers)) return Fail(fmt::format("{} is not written in block style", d.servers));
    std::size_t at =
        parsed.spans.empty() ? parsed.lines->begin(parsed.serversKey->start_mark.line + 1) : parsed.spans.back().end;
    std::string prefix = at > 0 && at == text.size() && text.back() != '\n' ? std::string(newlineOf(text)) : "";
    std::string with = prefix + std::string(saved);
    if (!with.ends_with('\n') && at < text.size()) with += newlineOf(text);
    out = spliced(text, at, at, with);
  } else {
    const Span* span = KES_TRY(editableSpan(parsed, name));
    out = spliced(text, span->begin, span->end, saved);
  }
  KES_TRY(checkBack(d, out, name, &decoded->Server));
  return out;
}

Result<std::string> SetYAMLClientEntryCommand(std::string_view text, const std::string& name, std::string_view command,
                                              YAMLServers servers) {
  const Dialect& d = dialectOf(servers);
  Parsed parsed = KES_TRY_WRAP(parse(text, d), "failed to parse config");
  const Span* span = KES_TRY(editableSpan(parsed, name));
  const yaml_node_t* cmd = nullptr;
  for (const Pair& m : pairsOf(*parsed.doc, span->value)) {
    if (scalar(m.key) == d.command && m.value->type == YAML_SCALAR_NODE) cmd = m.value;
  }
  if (cmd == nullptr) return Fail(fmt::format("server '{}' has no command", name));
  if (cmd->end_mark.line != cmd->start_mark.line) return Fail(fmt::format("server '{}' has no command", name));
  auto entry = decodeEntry(*parsed.doc, d, name, span->value);
  if (!entry) return Fail(fmt::format("server '{}' has no command", name));
  std::string out =
      spliced(text, parsed.lines->offset(cmd->start_mark), parsed.lines->offset(cmd->end_mark), quoted(command));
  entry->Server.Command = std::string(command);
  KES_TRY(checkBack(d, out, name, &entry->Server));
  return out;
}

Result<RemovedYAMLEntry> RemoveYAMLClientEntry(std::string_view text, const std::string& name, YAMLServers servers) {
  const Dialect& d = dialectOf(servers);
  Parsed parsed = KES_TRY_WRAP(parse(text, d), "failed to parse config");
  const Span* span = KES_TRY(editableSpan(parsed, name));
  RemovedYAMLEntry removed;
  const std::string saved(text.substr(span->begin, span->end - span->begin));
  removed.Entry = decodeEntry(*parsed.doc, d, name, span->value).value_or(ClientEntry{name, {}, saved, false, {}});
  removed.Entry.Text = saved;
  removed.Text = spliced(text, span->begin, span->end, "");
  KES_TRY(checkBack(d, removed.Text, name, nullptr));
  return removed;
}

}  // namespace kes::clientfiles
