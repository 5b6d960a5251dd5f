// Rules on a call's arguments: a method, a decision (allow, ask, block) and
// conditions on the arguments, all of which must hold. The relay's policy
// asks EvaluateArgumentRules once per tools/call, before the method's
// policy; the order and what "most specific" means are written in
// docs/argument-rules.md.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kes {

enum class RuleDecision { kAllow, kAsk, kBlock };
// "allow", "ask", "block".
std::string_view RuleDecisionName(RuleDecision decision);
std::optional<RuleDecision> RuleDecisionFromName(std::string_view name);

enum class ConditionKind {
  kEquals,    // "equals": the argument is this JSON value (numbers by value, objects by members)
  kInFolder,  // "inFolder": a path argument is the folder or inside it, once resolved
  kOnHost,    // "onHost": a URL argument's host is this one ("*.example.com" for the hosts under it)
  kMatches,   // "matches": a text argument matches this glob (* any run, ? one character, \ quotes)
};
std::string_view ConditionKindName(ConditionKind kind);
std::optional<ConditionKind> ConditionKindFromName(std::string_view name);

struct RuleCondition {
  std::string Argument;                         // "argument": a top-level member of the call's arguments
  ConditionKind Kind = ConditionKind::kEquals;  // "kind"
  json::Value Value;                            // "value": any JSON value for equals, otherwise a string
};

struct ArgumentRule {
  std::string Method;                          // "method"
  RuleDecision Decision = RuleDecision::kAsk;  // "decision"
  std::vector<RuleCondition> Conditions;       // "conditions", never empty
};

// The rule as one line for events and the page, e.g.
// `allow read_file when path in folder "/home/a/work"`.
std::string RuleText(const ArgumentRule& rule);

// A rule is usable when it names a method, has at least one condition, and
// each condition names an argument and has a value of its kind's shape (a
// folder absolute, a host non-empty). The error says what is wrong.
Status ValidateRule(const ArgumentRule& rule);

// Compact JSON of a list of rules ([] for none), keys in the order above.
std::string EncodeArgumentRules(const std::vector<ArgumentRule>& rules);
void AppendArgumentRule(std::string& out, const ArgumentRule& rule);
// Decodes and validates; the error names the rule (by position) at fault.
Status DecodeArgumentRule(const json::Value& value, ArgumentRule& out);
Status DecodeArgumentRules(const json::Value& value, std::vector<ArgumentRule>& out);

// Whether one condition holds for the call's arguments (an object, or null
// when the call has none). A missing argument, a value of the wrong kind, a
// path or URL that cannot be judged safely: the condition does not hold.
bool ConditionHolds(const RuleCondition& condition, const json::Value* arguments);
bool RuleMatches(const ArgumentRule& rule, const json::Value* arguments);

// How specific a rule is; a greater one wins. See docs/argument-rules.md.
struct RuleSpecificity {
  std::size_t conditions = 0;     // how many conditions must hold
  int kindWeight = 0;             // summed: equals 4, exact host 3, folder 2, host pattern 1, glob 1
  std::size_t literalLength = 0;  // summed length of the values, folders resolved
  auto operator<=>(const RuleSpecificity&) const = default;
};
RuleSpecificity SpecificityOf(const ArgumentRule& rule);

// The rule that decides a call of `method`, if any: a matching block rule
// first (the first stored one); otherwise the most specific matching rule,
// ties going to the more careful decision (ask before allow), then to the
// rule stored first. `index` is the rule's position in `rules`.
struct RuleVerdict {
  RuleDecision decision;
  std::size_t index;
};
std::optional<RuleVerdict> EvaluateArgumentRules(const std::vector<ArgumentRule>& rules, std::string_view method,
                                                 const json::Value* arguments);

// For tests and the rule editor: how a path argument resolves for the
// folder check. Fails for a relative path, a `..` or `.` where nothing
// exists to resolve it, a dangling link, or a path that cannot be read.
Result<std::string> ResolveRulePath(std::string_view path);
// For tests: the host a URL is judged by (punycode, lower case, no
// trailing dot), with its port when it has one, and whether it carries
// user information.
struct RuleURLHost {
  std::string host;
  std::optional<std::string> port;
  bool userinfo = false;
};
Result<RuleURLHost> ParseRuleURL(std::string_view url);

}  // namespace kes
