// The server's prompts and resource templates (`prompts/list`,
// `resources/templates/list`), learned for the tool panel and pinned as
// methods are: once the user has decided about any method of the tool,
// each one's definition is kept, and a later change is shown with its diff
// and the definition checks' flags, and announced. No policy decides about
// prompts or templates, so a change holds nothing: it is seen, not blocked.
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
#include "core/config.h"
#include "core/pinned_definitions.h"

namespace kes {

enum class OfferingKind { kPrompt, kResourceTemplate };

// "prompt" or "resource template", as the texts name it.
std::string_view OfferingNoun(OfferingKind kind);
// The page's names: "prompt", "resourceTemplate"; none for anything else.
std::optional<OfferingKind> OfferingKindNamed(std::string_view name);

// Canonical JSON of what a listed entry says it does: a prompt's name,
// description and arguments (each one's name, description and whether it
// is required), a template's name, description, URI template and MIME
// type. Titles, icons and `_meta` carry no behaviour and are left out.
// "" for an entry without a name.
std::string DefinitionOfListedOffering(OfferingKind kind, const json::Value& entry);
// "sha256:<hex>" over the definition, the description's white space runs
// made one space.
std::string OfferingFingerprint(std::string_view definition);
// The change as lines a person reads ("" when nothing that counts
// changed): the description before and after (hidden characters made
// visible), each argument added, removed or changed, the URI template and
// the MIME type.
std::string DescribeOfferingChange(std::string_view before, std::string_view after);

// Whether the offering changed since it was pinned, and how (for the page).
std::optional<std::string> OfferingReview(OfferingKind kind, const ListedOffering& offering);

// Merges one listing into the tool: learns each entry, pins it when the
// tool is decided on, notes changes, flags and (when `complete`, not one
// page of a longer list) entries no longer listed.
void LearnListedOfferings(ToolInfo& tool, OfferingKind kind, const json::Array& entries, bool complete,
                          const ListingContext& context, std::vector<DefinitionNote>& notes);

// The user decided about the tool: every prompt and template not pinned yet
// is pinned as it is now.
void PinOfferings(ToolInfo& tool);

// The user looked at a changed one and accepts it as it is now. Fails with
// "prompt not found: <name>" (or "resource template ...") or "nothing to
// accept for <name>".
Status AcceptOfferingChange(ToolInfo& tool, OfferingKind kind, std::string_view name);

}  // namespace kes
