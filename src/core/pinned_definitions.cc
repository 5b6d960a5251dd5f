#include "core/pinned_definitions.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>

#include "base/log.h"
#include "base/strings.h"
#include "core/definition_checks.h"
#include "core/pinned_offerings.h"
#include "core/policy.h"

namespace kes {
namespace {

// Longer values are cut in a diff line: the page shows the whole
// definition elsewhere.
constexpr std::size_t kDiffValueBytes = 300;

std::string normalisedDescription(std::string_view text) {
  std::vector<std::string> words;
  for (std::string_view w : Fields(text)) words.emplace_back(w);
  return Join(words, " ");
}

std::string canonicalMember(const json::Value& entry, std::string_view name) {
  const json::Value* v = entry.find(name);
  return v == nullptr || v->isNull() ? std::string() : json::Encode(*v);
}

std::string stringMember(const json::Value& entry, std::string_view name) {
  const json::Value* v = entry.find(name);
  return v != nullptr && v->isString() ? v->asString() : std::string();
}

void appendRaw(std::string& out, bool& first, std::string_view key, std::string_view raw) {
  if (raw.empty()) return;
  out += first ? "" : ",";
  first = false;
  json::AppendString(out, key);
  out += ':';
  out += raw;
}

void appendText(std::string& out, bool& first, std::string_view key, std::string_view text) {
  out += first ? "" : ",";
  first = false;
  json::AppendString(out, key);
  out += ':';
  json::AppendString(out, text);
}

std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  std::string out;
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::string shown(std::string_view text) {
  std::string out = VisibleText(text.size() > kDiffValueBytes ? text.substr(0, kDiffValueBytes) : text);
  if (text.size() > kDiffValueBytes) out += "...";
  return out;
}

std::map<std::string, std::string> membersOf(std::string_view canonical) {
  std::map<std::string, std::string> out;
  if (canonical.empty()) return out;
  auto v = json::Parse(canonical);
  if (!v || !v->isObject()) {
    out["(value)"] = std::string(canonical);
    return out;
  }
  for (const auto& [name, member] : v->asObject()) out[name] = json::Encode(member);
  return out;
}

// Members added, removed or changed between two objects' canonical texts.
void diffMembers(std::vector<std::string>& lines, std::string_view prefix, std::string_view what,
                 std::string_view before, std::string_view after) {
  const auto a = membersOf(before);
  const auto b = membersOf(after);
  for (const auto& [name, value] : a) {
    auto it = b.find(name);
    if (it == b.end())
      lines.push_back(fmt::format("{}: {} \"{}\" removed (was {})", prefix, what, shown(name), shown(value)));
    else if (it->second != value)
      lines.push_back(
          fmt::format("{}: {} \"{}\" changed: {} -> {}", prefix, what, shown(name), shown(value), shown(it->second)));
  }
  for (const auto& [name, value] : b)
    if (!a.contains(name))
      lines.push_back(fmt::format("{}: {} \"{}\" added: {}", prefix, what, shown(name), shown(value)));
}

// A schema's "properties" member by member, its other members as a whole.
void diffSchema(std::vector<std::string>& lines, std::string_view prefix, std::string_view before,
                std::string_view after) {
  if (before == after) return;
  auto a = membersOf(before);
  auto b = membersOf(after);
  std::string propsA = a.contains("properties") ? a["properties"] : "";
  std::string propsB = b.contains("properties") ? b["properties"] : "";
  a.erase("properties");
  b.erase("properties");
  auto rest = [](const std::map<std::string, std::string>& m) {
    std::string out = "{";
    for (const auto& [k, v] : m) out += (out.size() > 1 ? "," : "") + json::Quote(k) + ":" + v;
    return out + "}";
  };
  if (propsA != propsB) diffMembers(lines, prefix, "parameter", propsA, propsB);
  diffMembers(lines, prefix, "member", rest(a), rest(b));
}

bool hasDecision(const ToolMethod& m) { return !m.Policy.empty() || !m.Pinned.empty(); }

std::optional<MethodDefinition> decoded(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto d = DecodeDefinition(text);
  if (!d) {
    log::Error("[PinnedDefinitions] Unreadable pinned definition", {{"error", d.error()}});
    return std::nullopt;
  }
  return *d;
}

// The seen definition against the pin: "" when a decision about the pin
// still holds for it.
std::string changeAgainstPin(const MethodDefinition& pinned, const MethodDefinition& seen) {
  if (pinned.Partial) {
    if (pinned.Name == seen.Name &&
        normalisedDescription(pinned.Description) == normalisedDescription(seen.Description))
      return {};
    MethodDefinition known = seen;
    known.InputSchema = known.OutputSchema = known.Annotations = "";
    return DescribeDefinitionChange(pinned, known);
  }
  if (DefinitionFingerprint(pinned) == DefinitionFingerprint(seen)) return {};
  return DescribeDefinitionChange(pinned, seen);
}

}  // namespace

MethodDefinition DefinitionOfListedMethod(const json::Value& entry) {
  MethodDefinition d;
  if (!entry.isObject()) return d;
  d.Name = std::string(TrimSpace(stringMember(entry, "name")));
  d.Description = stringMember(entry, "description");
  d.InputSchema = canonicalMember(entry, "inputSchema");
  d.OutputSchema = canonicalMember(entry, "outputSchema");
  d.Annotations = canonicalMember(entry, "annotations");
  return d;
}

std::string EncodeDefinition(const MethodDefinition& d) {
  std::string out = "{";
  bool first = true;
  appendRaw(out, first, "annotations", d.Annotations);
  appendText(out, first, "description", d.Description);
  appendRaw(out, first, "inputSchema", d.InputSchema);
  appendText(out, first, "name", d.Name);
  appendRaw(out, first, "outputSchema", d.OutputSchema);
  if (d.Partial) appendRaw(out, first, "partial", "true");
  return out + "}";
}

Result<MethodDefinition> DecodeDefinition(std::string_view text) {
  auto v = json::Parse(text);
  if (!v || !v->isObject()) return Fail("invalid pinned definition");
  const json::Value* name = v->find("name");
  if (name == nullptr || !name->isString()) return Fail("invalid pinned definition");
  MethodDefinition d = DefinitionOfListedMethod(*v);
  d.Name = name->asString();
  const json::Value* partial = v->find("partial");
  d.Partial = partial != nullptr && partial->isBool() && partial->asBool();
  return d;
}

std::string DefinitionFingerprint(const MethodDefinition& d) {
  MethodDefinition basis = d;
  basis.Description = normalisedDescription(d.Description);
  return "sha256:" + sha256Hex(EncodeDefinition(basis));
}

bool SameBehaviour(const MethodDefinition& a, const MethodDefinition& b) {
  if (a.Partial || b.Partial) return false;
  MethodDefinition x = a, y = b;
  x.Name = y.Name = "";
  return DefinitionFingerprint(x) == DefinitionFingerprint(y);
}

std::string DescribeDefinitionChange(const MethodDefinition& before, const MethodDefinition& after) {
  std::vector<std::string> lines;
  if (before.Name != after.Name)
    lines.push_back(fmt::format("Name: \"{}\" -> \"{}\"", shown(before.Name), shown(after.Name)));
  if (normalisedDescription(before.Description) != normalisedDescription(after.Description)) {
    lines.push_back("Description was: " + shown(before.Description));
    lines.push_back("Description now: " + shown(after.Description));
  }
  diffSchema(lines, "Input schema", before.InputSchema, after.InputSchema);
  diffSchema(lines, "Output schema", before.OutputSchema, after.OutputSchema);
  if (before.Annotations != after.Annotations)
    diffMembers(lines, "Annotations", "member", before.Annotations, after.Annotations);
  return Join(lines, "\n");
}

std::string ServerFingerprint(const MCPServer& server) {
  std::string out = "{";
  bool first = true;
  if (!server.URL.empty()) {
    appendText(out, first, "url", server.URL);
    return out + "}";
  }
  std::string args = "[";
  for (std::size_t i = 0; i < server.Args.size(); ++i) args += (i ? "," : "") + json::Quote(server.Args[i]);
  appendRaw(out, first, "args", args + "]");
  appendText(out, first, "command", server.Command);
  std::string env = "[";
  bool firstName = true;
  for (const auto& [name, value] : server.Env) {
    env += (firstName ? "" : ",") + json::Quote(name);
    firstName = false;
  }
  appendRaw(out, first, "envNames", env + "]");
  return out + "}";
}

std::string DescribeServerChange(std::string_view before, std::string_view after) {
  std::vector<std::string> lines;
  diffMembers(lines, "Server", "setting", before, after);
  return Join(lines, "\n");
}

std::optional<std::string> HeldBecause(const ToolDetails& details, const ToolMethod& m) {
  if (!details.ServerChangedTo.empty())
    return "The tool's command line changed since it was approved:\n" +
           DescribeServerChange(details.PinnedServer, details.ServerChangedTo);
  if (!m.ChangedTo.empty()) {
    auto pinned = decoded(m.Pinned);
    auto now = decoded(m.ChangedTo);
    std::string change = pinned && now ? changeAgainstPin(*pinned, *now) : "";
    return "The method's definition changed since it was approved:\n" + change;
  }
  if (!m.RenameOf.empty())
    return fmt::format(
        "This method appeared in place of \"{}\", which had the same description and schema: it may be a rename",
        m.RenameOf);
  if (m.Unreviewed) return std::string("This method appeared after every method of the tool was approved");
  if (!m.Flags.empty() && m.Pinned.empty())
    return "The method's definition was flagged (a warning, not a guarantee):\n" + Join(m.Flags, "\n");
  return std::nullopt;
}

bool AllMethodsApproved(const ToolDetails& details) {
  bool any = false;
  for (const auto& [name, m] : details.Methods) {
    if (m.Gone) continue;
    if (m.Policy != kPolicyAlwaysApprove) return false;
    any = true;
  }
  return any;
}

void LearnListedMethod(ToolInfo& tool, ToolMethod listed, const json::Value& entry, bool allApproved,
                       const std::vector<std::string>& listedNames, const ListingContext& context,
                       std::vector<DefinitionNote>& notes) {
  const MethodDefinition seen = DefinitionOfListedMethod(entry);
  const std::string seenText = EncodeDefinition(seen);
  std::vector<std::string> flags;
  for (const auto& f : CheckDefinition({listed.Name, listed.Description.empty() ? seen.Description : listed.Description,
                                        &entry, &context.OtherToolMethods}))
    flags.push_back(FlagText(f));

  auto& methods = tool.ToolDetails.Methods;
  auto it = methods.find(listed.Name);
  const bool known = it != methods.end();
  bool decidedBySetting = false;
  if (known) {
    const ToolMethod& old = it->second;
    listed.Policy = old.Policy;
    listed.Pinned = old.Pinned;
    listed.ChangedTo = old.ChangedTo;
    listed.Unreviewed = old.Unreviewed;
    listed.RenameOf = old.RenameOf;
    if (auto pinned = decoded(listed.Pinned)) {
      std::string change = changeAgainstPin(*pinned, seen);
      if (change.empty()) {
        // Back to what was decided on, or a partial pin completed.
        if (pinned->Partial) listed.Pinned = seenText;
        listed.ChangedTo.clear();
      } else {
        auto before = decoded(listed.ChangedTo);
        if (!before || DefinitionFingerprint(*before) != DefinitionFingerprint(seen))
          notes.push_back({listed.Name, fmt::format("The definition of '{}' of '{}' changed since it was approved; it "
                                                    "is asked about until you accept the change:\n{}",
                                                    listed.Name, tool.Name, change)});
        listed.ChangedTo = seenText;
      }
    } else if (!listed.Policy.empty()) {
      // A decision from before definitions were pinned: what is seen first
      // is taken as what it was made for.
      listed.Pinned = seenText;
    }
  } else {
    listed.Unreviewed = allApproved;
    for (const auto& [name, m] : methods) {
      if (std::find(listedNames.begin(), listedNames.end(), name) != listedNames.end()) continue;
      auto pinned = decoded(m.Pinned);
      if (pinned && SameBehaviour(*pinned, seen)) {
        listed.RenameOf = name;
        break;
      }
    }
    const std::string& chosen = context.NewMethodPolicy;
    if (!listed.RenameOf.empty()) {
      notes.push_back({listed.Name, fmt::format("'{}' of '{}' has the description and schema of '{}', which is no "
                                                "longer listed: accept it as a rename to keep its approvals",
                                                listed.Name, tool.Name, listed.RenameOf)});
    } else if (listed.Unreviewed && !chosen.empty() && chosen != kPolicyAlwaysAsk) {
      // The user chose this for such methods in the settings: that is their
      // decision, pinned as the method is now.
      listed.Unreviewed = false;
      listed.Policy = chosen;
      decidedBySetting = true;
      notes.push_back({listed.Name, fmt::format("New method '{}' appeared on '{}', whose methods were all approved; "
                                                "it starts at '{}' as the settings say",
                                                listed.Name, tool.Name, chosen)});
    } else if (listed.Unreviewed) {
      notes.push_back({listed.Name, fmt::format("New method '{}' appeared on '{}', whose methods were all approved; "
                                                "it is asked about until you review it",
                                                listed.Name, tool.Name)});
    }
  }
  if (!flags.empty() && (!known || it->second.Flags != flags))
    notes.push_back({listed.Name,
                     fmt::format("The definition of '{}' of '{}' is flagged (a warning, not a guarantee):\n{}",
                                 listed.Name, tool.Name, Join(flags, "\n")),
                     /*Flagged=*/true});
  listed.Flags = std::move(flags);
  listed.Seen = seenText;
  listed.Gone = false;
  if (decidedBySetting) PinDecision(tool, listed);
  std::string name = listed.Name;
  methods[std::move(name)] = std::move(listed);
}

void MarkGoneMethods(ToolInfo& tool, const std::vector<std::string>& listedNames, std::vector<DefinitionNote>& notes) {
  for (auto& [name, m] : tool.ToolDetails.Methods) {
    if (m.Gone || !hasDecision(m)) continue;
    if (std::find(listedNames.begin(), listedNames.end(), name) != listedNames.end()) continue;
    m.Gone = true;
    notes.push_back({name, fmt::format("'{}' of '{}' is no longer listed by its server; it is kept, marked gone", name,
                                       tool.Name)});
  }
}

void PinServerIfDecided(ToolInfo& tool) {
  auto& d = tool.ToolDetails;
  if (!d.PinnedServer.empty()) return;
  if (std::any_of(d.Methods.begin(), d.Methods.end(), [](const auto& m) { return hasDecision(m.second); }))
    d.PinnedServer = ServerFingerprint(tool.Server);
}

void PinDecision(ToolInfo& tool, ToolMethod& m) {
  if (!m.ChangedTo.empty()) {
    m.Pinned = m.ChangedTo;
  } else if (!m.Seen.empty()) {
    m.Pinned = m.Seen;
  } else if (m.Pinned.empty()) {
    MethodDefinition known;
    known.Name = m.Name;
    known.Description = m.Description;
    known.Partial = true;
    m.Pinned = EncodeDefinition(known);
  }
  m.ChangedTo.clear();
  m.Unreviewed = false;
  m.RenameOf.clear();
  if (tool.ToolDetails.PinnedServer.empty()) tool.ToolDetails.PinnedServer = ServerFingerprint(tool.Server);
  // The tool is decided on now: its prompts and templates are pinned with it.
  PinOfferings(tool);
}

Status AcceptDefinitionChange(ToolInfo& tool, std::string_view methodName, bool keepApprovals) {
  auto& d = tool.ToolDetails;
  if (methodName.empty()) {
    if (d.ServerChangedTo.empty()) return Fail(fmt::format("nothing to accept for {}", tool.Name));
    d.PinnedServer = std::exchange(d.ServerChangedTo, std::string());
    return Ok();
  }
  auto it = d.Methods.find(std::string(methodName));
  if (it == d.Methods.end()) return Fail(fmt::format("method not found: {}", methodName));
  ToolMethod& m = it->second;
  const bool flaggedUndecided = !m.Flags.empty() && m.Pinned.empty();
  if (m.ChangedTo.empty() && !m.Unreviewed && m.RenameOf.empty() && !flaggedUndecided)
    return Fail(fmt::format("nothing to accept for {}", methodName));
  if (keepApprovals && !m.RenameOf.empty()) {
    if (auto old = d.Methods.find(m.RenameOf); old != d.Methods.end() && old != it) {
      m.Policy = old->second.Policy;
      d.Methods.erase(old);
    }
  }
  PinDecision(tool, m);
  return Ok();
}

void PinEditedServer(ToolInfo& tool) {
  auto& d = tool.ToolDetails;
  if (d.PinnedServer.empty()) return;
  d.PinnedServer = ServerFingerprint(tool.Server);
  d.ServerChangedTo.clear();
}

std::optional<std::string_view> HeldReview(const ToolRelayFacts* facts, std::string_view methodName) {
  if (facts == nullptr) return std::nullopt;
  auto it = facts->HeldMethods.find(methodName);
  if (it == facts->HeldMethods.end()) return std::nullopt;
  return std::string_view(it->second);
}

bool NoteServerChange(ToolInfo& tool) {
  auto& d = tool.ToolDetails;
  const std::string now = ServerFingerprint(tool.Server);
  if (d.PinnedServer.empty()) return false;
  if (now == d.PinnedServer) {
    d.ServerChangedTo.clear();
    return false;
  }
  // Only an enabled tool's calls pass the gateway.
  if (!tool.IsHijacked || d.ServerChangedTo == now) return false;
  d.ServerChangedTo = now;
  return true;
}

}  // namespace kes
