#include "core/pinned_offerings.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/log.h"
#include "base/strings.h"
#include "core/definition_checks.h"

namespace kes {
namespace {

// Longer values are cut in a diff line: the panel shows the whole entry.
constexpr std::size_t kDiffValueBytes = 300;

std::string shown(std::string_view text) {
  std::string out = VisibleText(text.size() > kDiffValueBytes ? text.substr(0, kDiffValueBytes) : text);
  if (text.size() > kDiffValueBytes) out += "...";
  return out;
}

std::string normalised(std::string_view text) {
  std::vector<std::string> words;
  for (std::string_view w : Fields(text)) words.emplace_back(w);
  return Join(words, " ");
}

std::string stringMember(const json::Value& v, std::string_view name) {
  const json::Value* m = v.isObject() ? v.find(name) : nullptr;
  return m != nullptr && m->isString() ? m->asString() : std::string();
}

// A prompt's arguments as the parts that count, in the server's order.
json::Array argumentsOf(const json::Value& entry) {
  json::Array out;
  const json::Value* args = entry.find("arguments");
  if (args == nullptr || !args->isArray()) return out;
  for (const json::Value& a : args->asArray()) {
    if (!a.isObject()) continue;
    json::Object kept{{"name", stringMember(a, "name")}};
    if (const json::Value* d = a.find("description"); d != nullptr && d->isString())
      kept.emplace_back("description", *d);
    if (const json::Value* r = a.find("required"); r != nullptr && r->isBool()) kept.emplace_back("required", *r);
    out.emplace_back(std::move(kept));
  }
  return out;
}

json::Value parsed(std::string_view definition) {
  auto v = definition.empty() ? Result<json::Value>(json::Value()) : json::Parse(definition);
  if (!v) {
    log::Error("[PinnedOfferings] Unreadable definition", {{"error", v.error()}});
    return json::Value();
  }
  return *v;
}

std::map<std::string, std::string> argumentsByName(const json::Value& definition) {
  std::map<std::string, std::string> out;
  const json::Value* args = definition.isObject() ? definition.find("arguments") : nullptr;
  if (args == nullptr || !args->isArray()) return out;
  for (const json::Value& a : args->asArray()) out[stringMember(a, "name")] = json::Encode(a);
  return out;
}

void diffText(std::vector<std::string>& lines, std::string_view label, const json::Value& a, const json::Value& b,
              std::string_view member) {
  const std::string x = stringMember(a, member), y = stringMember(b, member);
  if (x != y) lines.push_back(fmt::format("{} changed: \"{}\" -> \"{}\"", label, shown(x), shown(y)));
}

bool decided(const ToolDetails& d) {
  return std::any_of(d.Methods.begin(), d.Methods.end(),
                     [](const auto& m) { return !m.second.Policy.empty() || !m.second.Pinned.empty(); });
}

std::map<std::string, ListedOffering>& offeringsOf(ToolInfo& tool, OfferingKind kind) {
  return kind == OfferingKind::kPrompt ? tool.ToolDetails.Prompts : tool.ToolDetails.ResourceTemplates;
}

bool changedSincePinned(const ListedOffering& o) {
  return !o.Pinned.empty() && OfferingFingerprint(o.Pinned) != OfferingFingerprint(o.Definition);
}

}  // namespace

std::string_view OfferingNoun(OfferingKind kind) {
  return kind == OfferingKind::kPrompt ? "prompt" : "resource template";
}

std::optional<OfferingKind> OfferingKindNamed(std::string_view name) {
  if (name == "prompt") return OfferingKind::kPrompt;
  if (name == "resourceTemplate") return OfferingKind::kResourceTemplate;
  return std::nullopt;
}

std::string DefinitionOfListedOffering(OfferingKind kind, const json::Value& entry) {
  if (!entry.isObject()) return {};
  const std::string name(TrimSpace(stringMember(entry, "name")));
  if (name.empty()) return {};
  json::Object d{{"name", name}, {"description", stringMember(entry, "description")}};
  if (kind == OfferingKind::kPrompt) {
    d.emplace_back("arguments", argumentsOf(entry));
  } else {
    d.emplace_back("uriTemplate", stringMember(entry, "uriTemplate"));
    d.emplace_back("mimeType", stringMember(entry, "mimeType"));
  }
  return json::Encode(json::Value(std::move(d)));
}

std::string OfferingFingerprint(std::string_view definition) {
  json::Value v = parsed(definition);
  if (!v.isObject()) return {};
  // The method fingerprint's hash and white-space rule, over the same
  // canonical text: the description normalised, the rest as listed.
  MethodDefinition basis;
  basis.Name = stringMember(v, "name");
  basis.Description = stringMember(v, "description");
  json::Object rest;
  for (const auto& [k, m] : v.asObject())
    if (k != "name" && k != "description") rest.emplace_back(k, m);
  basis.InputSchema = json::Encode(json::Value(std::move(rest)));
  return DefinitionFingerprint(basis);
}

std::string DescribeOfferingChange(std::string_view before, std::string_view after) {
  const json::Value a = parsed(before), b = parsed(after);
  std::vector<std::string> lines;
  const std::string da = stringMember(a, "description"), db = stringMember(b, "description");
  if (normalised(da) != normalised(db)) {
    lines.push_back("Description was: " + shown(da));
    lines.push_back("Description now: " + shown(db));
  }
  const auto argsA = argumentsByName(a), argsB = argumentsByName(b);
  for (const auto& [name, value] : argsA) {
    auto it = argsB.find(name);
    if (it == argsB.end())
      lines.push_back(fmt::format("Arguments: argument \"{}\" removed (was {})", shown(name), shown(value)));
    else if (it->second != value)
      lines.push_back(
          fmt::format("Arguments: argument \"{}\" changed: {} -> {}", shown(name), shown(value), shown(it->second)));
  }
  for (const auto& [name, value] : argsB)
    if (!argsA.contains(name))
      lines.push_back(fmt::format("Arguments: argument \"{}\" added: {}", shown(name), shown(value)));
  diffText(lines, "URI template", a, b, "uriTemplate");
  diffText(lines, "MIME type", a, b, "mimeType");
  return Join(lines, "\n");
}

std::optional<std::string> OfferingReview(OfferingKind kind, const ListedOffering& o) {
  if (!changedSincePinned(o)) return std::nullopt;
  return fmt::format("The {}'s definition changed since the tool was approved (shown, not blocked):\n{}",
                     OfferingNoun(kind), DescribeOfferingChange(o.Pinned, o.Definition));
}

void LearnListedOfferings(ToolInfo& tool, OfferingKind kind, const json::Array& entries, bool complete,
                          const ListingContext& context, std::vector<DefinitionNote>& notes) {
  auto& known = offeringsOf(tool, kind);
  const bool isDecided = decided(tool.ToolDetails);
  const std::string_view noun = OfferingNoun(kind);
  const bool hadAny = !known.empty();
  std::vector<std::string> listed;
  for (const json::Value& entry : entries) {
    std::string definition = DefinitionOfListedOffering(kind, entry);
    if (definition.empty()) continue;
    const std::string name = stringMember(parsed(definition), "name");
    listed.push_back(name);
    std::vector<std::string> flags;
    for (const auto& f : CheckDefinition({name, stringMember(entry, "description"), &entry, &context.OtherToolMethods}))
      flags.push_back(FlagText(f));

    auto it = known.find(name);
    const bool isNew = it == known.end();
    ListedOffering o = isNew ? ListedOffering{} : it->second;
    const std::string before = o.Definition;
    o.Definition = std::move(definition);
    o.Gone = false;
    if (isDecided && o.Pinned.empty()) {
      o.Pinned = o.Definition;
      // Nothing was decided while it was absent: announced, then pinned.
      if (isNew && hadAny)
        notes.push_back({name,
                         fmt::format("New {} '{}' appeared on '{}' after the tool was approved", noun, name, tool.Name),
                         /*Flagged=*/false, /*Offering=*/true});
    } else if (changedSincePinned(o) && OfferingFingerprint(before) != OfferingFingerprint(o.Definition)) {
      notes.push_back({name,
                       fmt::format("The {} '{}' of '{}' changed since the tool was approved; it is shown, not "
                                   "blocked, until you accept the change:\n{}",
                                   noun, name, tool.Name, DescribeOfferingChange(o.Pinned, o.Definition)),
                       /*Flagged=*/false, /*Offering=*/true});
    }
    if (!flags.empty() && flags != o.Flags)
      notes.push_back({name,
                       fmt::format("The {} '{}' of '{}' is flagged (a warning, not a guarantee):\n{}", noun, name,
                                   tool.Name, Join(flags, "\n")),
                       /*Flagged=*/true, /*Offering=*/true});
    o.Flags = std::move(flags);
    known[name] = std::move(o);
  }
  if (!complete) return;
  for (auto it = known.begin(); it != known.end();) {
    if (std::find(listed.begin(), listed.end(), it->first) != listed.end()) {
      ++it;
      continue;
    }
    // One nobody pinned is forgotten; a pinned one is kept, marked gone.
    if (it->second.Pinned.empty()) {
      it = known.erase(it);
      continue;
    }
    if (!it->second.Gone)
      notes.push_back({it->first,
                       fmt::format("The {} '{}' of '{}' is no longer listed by its server; it is kept, marked gone",
                                   noun, it->first, tool.Name),
                       /*Flagged=*/false, /*Offering=*/true});
    it->second.Gone = true;
    ++it;
  }
}

void PinOfferings(ToolInfo& tool) {
  for (auto* offerings : {&tool.ToolDetails.Prompts, &tool.ToolDetails.ResourceTemplates})
    for (auto& [name, o] : *offerings)
      if (o.Pinned.empty()) o.Pinned = o.Definition;
}

Status AcceptOfferingChange(ToolInfo& tool, OfferingKind kind, std::string_view name) {
  auto& known = offeringsOf(tool, kind);
  auto it = known.find(std::string(name));
  if (it == known.end()) return Fail(fmt::format("{} not found: {}", OfferingNoun(kind), name));
  if (!changedSincePinned(it->second)) return Fail(fmt::format("nothing to accept for {}", name));
  it->second.Pinned = it->second.Definition;
  return Ok();
}

}  // namespace kes
