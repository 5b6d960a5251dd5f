#include "core/argument_rules.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <variant>

#include "base/strings.h"
#include "clientfiles/paths.h"
#include "protocol/url_host.h"

namespace kes {
namespace {

using Kind = json::Value::Kind;

// ---- values ----

std::map<std::string_view, const json::Value*> membersByName(const json::Object& object) {
  std::map<std::string_view, const json::Value*> out;
  for (const auto& [name, value] : object) out[name] = &value;  // the last duplicate wins, as everywhere
  return out;
}

// JSON values compared as values: 1 and 1.0 are one number, an object's
// members in any order, arrays in order.
bool sameValue(const json::Value& a, const json::Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNull: return true;
    case Kind::kBool: return a.asBool() == b.asBool();
    case Kind::kNumber: return a.asNumber() == b.asNumber();
    case Kind::kString: return a.asString() == b.asString();
    case Kind::kArray: {
      const auto &x = a.asArray(), &y = b.asArray();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!sameValue(x[i], y[i])) return false;
      return true;
    }
    case Kind::kObject: {
      auto x = membersByName(a.asObject()), y = membersByName(b.asObject());
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !sameValue(*i->second, *j->second)) return false;
      return true;
    }
  }
  return false;
}

// ---- globs ----

// `*` any run of characters (slashes too), `?` one byte, `\` takes the next
// character literally. Linear backtracking over the last star only, so no
// pattern makes it slow.
bool globMatches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t starP = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = ++p;
      starT = t;
      continue;
    }
    if (p < pattern.size()) {
      char want = pattern[p];
      std::size_t width = 1;
      if (want == '\\' && p + 1 < pattern.size()) {
        want = pattern[p + 1];
        width = 2;
      } else if (want == '?') {
        ++p;
        ++t;
        continue;
      }
      if (want == text[t]) {
        p += width;
        ++t;
        continue;
      }
    }
    if (starP == std::string_view::npos) return false;
    p = starP;
    t = ++starT;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Characters of the glob that are not wildcards: how narrow it is.
std::size_t globLiterals(std::string_view pattern) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '*' || pattern[i] == '?') continue;
    if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
    ++n;
  }
  return n;
}

// ---- paths ----

struct FreeDeleter {
  void operator()(char* p) const { ::free(p); }
};

// realpath(3), or the errno it failed with.
std::variant<std::string, int> realPath(const std::string& path) {
  std::unique_ptr<char, FreeDeleter> out(::realpath(path.c_str(), nullptr));
  if (!out) return errno;
  return std::string(out.get());
}

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  for (std::string_view part : Split(path, "/"))
    if (!part.empty()) out.emplace_back(part);
  return out;
}

std::string joined(const std::vector<std::string>& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += "/" + parts[i];
  return out;
}

bool inside(const std::string& path, const std::string& folder) {
  if (folder == "/") return true;
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

// A rule's folder as written: "~/" is the user's home.
std::string ruleFolder(const json::Value& value) { return ExpandPath(value.asString()); }

// ---- hosts ----

// The host part of a rule's "onHost" value: "*." + host for the hosts
// under it, with a port when one is named.
struct HostPattern {
  bool subdomains = false;
  URLHostParts parts;
};

Result<HostPattern> hostPattern(std::string_view text) {
  HostPattern out;
  if (text.starts_with("*.")) {
    out.subdomains = true;
    text.remove_prefix(2);
  }
  out.parts = KES_TRY(CanonicalHost(text));
  return out;
}

bool hostHolds(const json::Value& want, const json::Value& got) {
  if (!got.isString()) return false;
  auto pattern = hostPattern(want.asString());
  auto url = ParseRuleURL(got.asString());
  if (!pattern || !url) return false;
  if (pattern->parts.port && pattern->parts.port != url->port) return false;
  if (url->host == pattern->parts.host) return !pattern->subdomains;
  // User information before a host is a classic disguise
  // ("https://trusted.example@elsewhere"): only an exact host counts then.
  if (!pattern->subdomains || url->userinfo) return false;
  return url->host.ends_with("." + pattern->parts.host);
}

bool folderHolds(const json::Value& want, const json::Value& got) {
  if (!got.isString()) return false;
  auto folder = ResolveRulePath(ruleFolder(want));
  auto path = ResolveRulePath(got.asString());
  return folder && path && inside(*path, *folder);
}

int kindWeight(const RuleCondition& c) {
  switch (c.Kind) {
    case ConditionKind::kEquals: return 4;
    case ConditionKind::kOnHost: return c.Value.isString() && c.Value.asString().starts_with("*.") ? 1 : 3;
    case ConditionKind::kInFolder: return 2;
    case ConditionKind::kMatches: return 1;
  }
  return 0;
}

std::size_t literalLength(const RuleCondition& c) {
  switch (c.Kind) {
    case ConditionKind::kEquals: return json::Encode(c.Value).size();
    case ConditionKind::kMatches: return globLiterals(c.Value.asString());
    case ConditionKind::kInFolder: {
      // A deeper folder is narrower, however it was spelled.
      auto resolved = ResolveRulePath(ruleFolder(c.Value));
      return resolved ? resolved->size() : c.Value.asString().size();
    }
    case ConditionKind::kOnHost: return c.Value.asString().size();
  }
  return 0;
}

// Ask is more careful than allow; block never ties (it comes first).
int caution(RuleDecision d) { return d == RuleDecision::kAllow ? 0 : 1; }

}  // namespace

std::string_view RuleDecisionName(RuleDecision decision) {
  switch (decision) {
    case RuleDecision::kAllow: return "allow";
    case RuleDecision::kAsk: return "ask";
    case RuleDecision::kBlock: return "block";
  }
  return "ask";
}

std::optional<RuleDecision> RuleDecisionFromName(std::string_view name) {
  if (name == "allow") return RuleDecision::kAllow;
  if (name == "ask") return RuleDecision::kAsk;
  if (name == "block") return RuleDecision::kBlock;
  return std::nullopt;
}

std::string_view ConditionKindName(ConditionKind kind) {
  switch (kind) {
    case ConditionKind::kEquals: return "equals";
    case ConditionKind::kInFolder: return "inFolder";
    case ConditionKind::kOnHost: return "onHost";
    case ConditionKind::kMatches: return "matches";
  }
  return "equals";
}

std::optional<ConditionKind> ConditionKindFromName(std::string_view name) {
  if (name == "equals") return ConditionKind::kEquals;
  if (name == "inFolder") return ConditionKind::kInFolder;
  if (name == "onHost") return ConditionKind::kOnHost;
  if (name == "matches") return ConditionKind::kMatches;
  return std::nullopt;
}

std::string RuleText(const ArgumentRule& rule) {
  std::string out = fmt::format("{} {} when ", RuleDecisionName(rule.Decision), rule.Method);
  for (std::size_t i = 0; i < rule.Conditions.size(); ++i) {
    const RuleCondition& c = rule.Conditions[i];
    if (i > 0) out += " and ";
    out += c.Argument;
    switch (c.Kind) {
      case ConditionKind::kEquals: out += " is "; break;
      case ConditionKind::kInFolder: out += " in folder "; break;
      case ConditionKind::kOnHost: out += " on host "; break;
      case ConditionKind::kMatches: out += " matches "; break;
    }
    out += json::Encode(c.Value);
  }
  return out;
}

Status ValidateRule(const ArgumentRule& rule) {
  if (rule.Method.empty()) return Fail("rule names no method");
  if (rule.Conditions.empty()) return Fail("rule has no condition");
  for (const RuleCondition& c : rule.Conditions) {
    if (c.Argument.empty()) return Fail("condition names no argument");
    if (c.Kind == ConditionKind::kEquals) continue;
    if (!c.Value.isString()) return Fail(fmt::format("condition on {} needs a text value", c.Argument));
    const std::string& v = c.Value.asString();
    if (c.Kind == ConditionKind::kInFolder) {
      const std::string folder = ExpandPath(v);
      if (folder.empty() || folder.front() != '/')
        return Fail(fmt::format("folder of {} is not an absolute path: {}", c.Argument, v));
      if (folder.find('\0') != std::string::npos) return Fail(fmt::format("folder of {} holds a nul", c.Argument));
    } else if (c.Kind == ConditionKind::kOnHost) {
      if (auto host = hostPattern(v); !host) return FailWrap(fmt::format("host of {}", c.Argument), host.error());
    }
  }
  return Ok();
}

void AppendArgumentRule(std::string& out, const ArgumentRule& rule) {
  out += "{\"method\":";
  json::AppendString(out, rule.Method);
  out += ",\"decision\":";
  json::AppendString(out, RuleDecisionName(rule.Decision));
  out += ",\"conditions\":[";
  for (std::size_t i = 0; i < rule.Conditions.size(); ++i) {
    const RuleCondition& c = rule.Conditions[i];
    if (i > 0) out += ',';
    out += "{\"argument\":";
    json::AppendString(out, c.Argument);
    out += ",\"kind\":";
    json::AppendString(out, ConditionKindName(c.Kind));
    out += ",\"value\":";
    out += json::Encode(c.Value);
    out += '}';
  }
  out += "]}";
}

std::string EncodeArgumentRules(const std::vector<ArgumentRule>& rules) {
  std::string out = "[";
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (i > 0) out += ',';
    AppendArgumentRule(out, rules[i]);
  }
  out += ']';
  return out;
}

Status DecodeArgumentRule(const json::Value& value, ArgumentRule& out) {
  out = ArgumentRule{};
  if (!value.isObject()) return Fail("rule is not an object");
  const json::Value* method = value.find("method");
  const json::Value* decision = value.find("decision");
  const json::Value* conditions = value.find("conditions");
  if (method == nullptr || !method->isString()) return Fail("rule has no method text");
  out.Method = method->asString();
  auto d = decision != nullptr && decision->isString() ? RuleDecisionFromName(decision->asString()) : std::nullopt;
  if (!d) return Fail("rule decision is not one of allow, ask, block");
  out.Decision = *d;
  if (conditions == nullptr || !conditions->isArray()) return Fail("rule has no list of conditions");
  for (const json::Value& c : conditions->asArray()) {
    if (!c.isObject()) return Fail("condition is not an object");
    const json::Value* argument = c.find("argument");
    const json::Value* kind = c.find("kind");
    const json::Value* v = c.find("value");
    if (argument == nullptr || !argument->isString()) return Fail("condition has no argument text");
    auto k = kind != nullptr && kind->isString() ? ConditionKindFromName(kind->asString()) : std::nullopt;
    if (!k) return Fail("condition kind is not one of equals, inFolder, onHost, matches");
    if (v == nullptr) return Fail("condition has no value");
    out.Conditions.push_back({argument->asString(), *k, *v});
  }
  return ValidateRule(out);
}

Status DecodeArgumentRules(const json::Value& value, std::vector<ArgumentRule>& out) {
  out.clear();
  if (value.isNull()) return Ok();
  if (!value.isArray()) return Fail("rules are not a list");
  for (std::size_t i = 0; i < value.asArray().size(); ++i) {
    ArgumentRule rule;
    if (Status st = DecodeArgumentRule(value.asArray()[i], rule); !st)
      return FailWrap(fmt::format("rule {}", i + 1), st.error());
    out.push_back(std::move(rule));
  }
  return Ok();
}

bool ConditionHolds(const RuleCondition& condition, const json::Value* arguments) {
  if (arguments == nullptr || !arguments->isObject()) return false;
  const json::Value* got = arguments->find(condition.Argument);
  if (got == nullptr) return false;
  switch (condition.Kind) {
    case ConditionKind::kEquals: return sameValue(condition.Value, *got);
    case ConditionKind::kInFolder: return condition.Value.isString() && folderHolds(condition.Value, *got);
    case ConditionKind::kOnHost: return condition.Value.isString() && hostHolds(condition.Value, *got);
    case ConditionKind::kMatches:
      return condition.Value.isString() && got->isString() && globMatches(condition.Value.asString(), got->asString());
  }
  return false;
}

bool RuleMatches(const ArgumentRule& rule, const json::Value* arguments) {
  // No condition would hold for every call: such a rule never matches.
  if (rule.Conditions.empty()) return false;
  for (const RuleCondition& c : rule.Conditions)
    if (!ConditionHolds(c, arguments)) return false;
  return true;
}

RuleSpecificity SpecificityOf(const ArgumentRule& rule) {
  RuleSpecificity out;
  out.conditions = rule.Conditions.size();
  for (const RuleCondition& c : rule.Conditions) {
    out.kindWeight += kindWeight(c);
    if (c.Kind == ConditionKind::kEquals || c.Value.isString()) out.literalLength += literalLength(c);
  }
  return out;
}

std::optional<RuleVerdict> EvaluateArgumentRules(const std::vector<ArgumentRule>& rules, std::string_view method,
                                                 const json::Value* arguments) {
  std::optional<RuleVerdict> best;
  RuleSpecificity bestSpec;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const ArgumentRule& rule = rules[i];
    if (rule.Method != method || !RuleMatches(rule, arguments)) continue;
    if (rule.Decision == RuleDecision::kBlock) return RuleVerdict{RuleDecision::kBlock, i};
    const RuleSpecificity spec = SpecificityOf(rule);
    if (!best || spec > bestSpec || (spec == bestSpec && caution(rule.Decision) > caution(best->decision))) {
      best = RuleVerdict{rule.Decision, i};
      bestSpec = spec;
    }
  }
  return best;
}

Result<std::string> ResolveRulePath(std::string_view path) {
  if (path.empty() || path.front() != '/') return Fail("path is not absolute");
  if (path.find('\0') != std::string_view::npos) return Fail("path holds a nul");
  const std::string text(path);
  auto whole = realPath(text);
  if (auto* resolved = std::get_if<std::string>(&whole)) return *resolved;
  if (std::get<int>(whole) != ENOENT)
    return Fail(fmt::format("path cannot be resolved: {}", ToLower(std::strerror(std::get<int>(whole)))));
  // What does not exist yet is judged by its nearest existing parent, and
  // only when the rest of it is plain names.
  const std::vector<std::string> parts = components(path);
  for (std::size_t k = parts.size(); k-- > 0;) {
    const std::string prefix = k == 0 ? "/" : joined(parts, 0, k);
    auto parent = realPath(prefix);
    if (auto* err = std::get_if<int>(&parent)) {
      if (*err == ENOENT) continue;
      return Fail(fmt::format("path cannot be resolved: {}", ToLower(std::strerror(*err))));
    }
    const std::string& base = std::get<std::string>(parent);
    struct stat st{};
    // Something is there that did not resolve: a link to nowhere, which a
    // write would follow to wherever it points.
    if (::lstat((base == "/" ? "/" + parts[k] : base + "/" + parts[k]).c_str(), &st) == 0)
      return Fail("path holds a link that points nowhere");
    for (std::size_t i = k; i < parts.size(); ++i)
      if (parts[i] == "." || parts[i] == "..") return Fail("path steps through a folder that does not exist");
    return (base == "/" ? std::string() : base) + joined(parts, k, parts.size());
  }
  return Fail("path cannot be resolved");
}

Result<RuleURLHost> ParseRuleURL(std::string_view url) {
  auto parts = KES_TRY(ParseURLHost(url));
  return RuleURLHost{std::move(parts.host), std::move(parts.port), parts.userinfo};
}

}  // namespace kes
