// Checks of a method's definition for text that tries to steer the model or
// hide from the user: run when a tools/list answer is learned, before any
// call. They are a warning, not a guarantee: a clean definition can still
// be hostile, and a flagged one can be harmless. The table is documented in
// docs/definitions.md.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kes {

// One finding: the check's name (a fixed text of the table) and the text
// that set it off, with hidden characters made visible.
struct DefinitionFlag {
  std::string Check;
  std::string Excerpt;
};

// What the checks are given of one listed method.
struct CheckedDefinition {
  std::string_view Name;
  std::string_view Description;
  const json::Value* Entry = nullptr;  // the whole tools/list entry; its strings are read too
  // Method names of the other tools the user has, which this one's text
  // should have no reason to name.
  const std::vector<std::string>* OtherToolMethods = nullptr;
};

// Descriptions longer than this many bytes are flagged.
inline constexpr std::size_t kLongDescriptionBytes = 4000;

// Every check that fires, in the table's order, each at most once.
std::vector<DefinitionFlag> CheckDefinition(const CheckedDefinition& definition);

// "<check>: <excerpt>", the form kept in the settings and shown.
std::string FlagText(const DefinitionFlag& flag);

// The text with every hidden or control character written as <U+XXXX>
// (escape as <ESC>), so that what the model reads can be seen.
std::string VisibleText(std::string_view text);

}  // namespace kes
