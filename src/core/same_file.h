// One client file, one entry in the settings. Settings written before every
// spelling of a file's path ("~/" form, absolute, through a link) was known
// as one file may hold a file twice, under one application or two; loading
// them merges the copies.
#pragma once

#include <string_view>

#include "core/config.h"

namespace kes {

// Merges every later copy of a file into its first one, which keeps its
// path as stored. Of two records of one server the one the client file
// still routes through the gateway stays (else the enabled one, else the
// first), with its identifier, server and saved entry; it takes the other's
// method policies, logging level and saved entry where it has none. Tools
// only a later copy knows are appended. An application left with no file
// goes. home expands "~/" paths. Returns whether anything was merged.
bool MergeSameFiles(KestruneConfig& config, std::string_view home);

// Earlier versions filed a project's own file of a known client (a
// project's .gemini/settings.json) under an application named after its
// folder ("gemini"); each such file moves, with its tools as they are, to
// the application of its client, which is added when missing. Files of any
// other name stay where they are. home expands "~/" paths. Returns whether
// anything moved.
bool MoveProjectFilesToTheirClient(KestruneConfig& config, std::string_view home);

}  // namespace kes
