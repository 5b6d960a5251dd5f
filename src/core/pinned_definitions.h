// What a user's decision about a tool was made for, kept ("pinned") once the
// decision exists, so that a later change of it is seen and shown: each
// method's name, description, input and output schema and annotations, and
// the tool's own command line (command, arguments, environment names) or
// URL. A method whose pinned parts changed, a method that appeared on a
// tool whose methods were all approved, a flagged method nobody decided on,
// and every method of an enabled tool whose command changed, have their
// approvals held: they are asked about until the user accepts the change.
//
// Everything here works on the records of config.h; callers hold the
// management mutex.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "clientfiles/mcp_server.h"
#include "core/config.h"

namespace kes {

// A method as its server lists it: the parts that carry behaviour, the
// JSON ones in canonical form ("" when the server gave none).
struct MethodDefinition {
  std::string Name;
  std::string Description;
  std::string InputSchema;
  std::string OutputSchema;
  std::string Annotations;
  // Only the name and description are known: a decision taken before the
  // server listed its methods in this run.
  bool Partial = false;
};

// The definition in a tools/list entry.
MethodDefinition DefinitionOfListedMethod(const json::Value& entry);
// Canonical JSON of the whole definition (the form kept in the settings),
// and back; a text that is not one fails with "invalid pinned definition".
std::string EncodeDefinition(const MethodDefinition& definition);
Result<MethodDefinition> DecodeDefinition(std::string_view text);

// "sha256:<hex>" over what a decision depends on: the name, the
// description with its white space runs made one space, the schemas and
// the annotations. Key order, white space and the server's version never
// change it.
std::string DefinitionFingerprint(const MethodDefinition& definition);
// Same description and schemas (names aside): how a rename is recognised.
bool SameBehaviour(const MethodDefinition& a, const MethodDefinition& b);

// The change as lines a person reads: the name, the description (old and
// new text, hidden characters made visible), each schema member added,
// removed or changed, the annotations. "" when nothing that counts changed.
std::string DescribeDefinitionChange(const MethodDefinition& before, const MethodDefinition& after);

// The tool's command line or address as pinned: canonical JSON of the
// command, its arguments and the names (never the values) of its
// environment, or of the URL.
std::string ServerFingerprint(const MCPServer& server);
std::string DescribeServerChange(std::string_view before, std::string_view after);

// Whether the method's approvals stop applying, and why (a short text for
// the alert and the page); none when they apply.
std::optional<std::string> HeldBecause(const ToolDetails& details, const ToolMethod& method);

// What learning one tools/list answer noticed, for the activity log and a
// notification.
struct DefinitionNote {
  std::string Method;
  std::string Text;
  bool Flagged = false;  // the checks found something; otherwise a change
  // A prompt or resource template (`Method` is its name): no approval of a
  // method ends with it.
  bool Offering = false;
};

// What the checks compare a definition with: method names of other tools.
// And the policy a method starts at when it appears on a tool whose methods
// were all approved: "" or "Always Ask" holds it until the user reviews it.
struct ListingContext {
  std::vector<std::string> OtherToolMethods;
  std::string NewMethodPolicy;
};

// Merges one listed method into the tool: keeps the user's policy and pin,
// notes a change against the pin, flags the definition, offers a rename
// when a method that disappeared had the same behaviour. `allApproved`:
// every method the tool had before this answer was approved by the user.
void LearnListedMethod(ToolInfo& tool, ToolMethod listed, const json::Value& entry, bool allApproved,
                       const std::vector<std::string>& listedNames, const ListingContext& context,
                       std::vector<DefinitionNote>& notes);
// Every method the user approved ("Always Approve"), and at least one.
bool AllMethodsApproved(const ToolDetails& details);
// Methods with a decision that the answer no longer lists are marked gone.
void MarkGoneMethods(ToolInfo& tool, const std::vector<std::string>& listedNames, std::vector<DefinitionNote>& notes);

// A tool with decisions from before commands were pinned: its command as
// stored now is what they were made for.
void PinServerIfDecided(ToolInfo& tool);

// The user decided about the method (set its policy): what it is now is
// pinned, and the tool's command with it when none is pinned yet.
void PinDecision(ToolInfo& tool, ToolMethod& method);

// The user looked at a held method and accepts it as it is now
// ("" as the method: the tool's changed command). With keepApprovals, a
// method offered as a rename takes the policy of the one it replaces.
// Fails with "method not found: <name>" or "nothing to accept for <name>".
Status AcceptDefinitionChange(ToolInfo& tool, std::string_view methodName, bool keepApprovals);

// The tool's stored command compared with its pin: true when it has
// changed since the last look on an enabled tool (its methods are held
// from now on). A tool with no pinned command has nothing to compare.
// Called on every rescan of the configuration, and by whatever watches the
// client files.
bool NoteServerChange(ToolInfo& tool);
// The user changed the command line in Kestrune itself: a tool with a
// pinned command has the new one pinned, and nothing left to accept.
void PinEditedServer(ToolInfo& tool);

// The relay's look-up, on the published facts: what to show the user about
// a held method (its reason and change), none when its approvals apply.
std::optional<std::string_view> HeldReview(const ToolRelayFacts* facts, std::string_view methodName);

// One entry of a tools/list answer: the method as the settings keep it and
// the entry itself, which is pinned and checked.
struct ListedMethod {
  ToolMethod Method;
  json::Value Entry;
};

}  // namespace kes
