// "~/" expansion of the paths of client files. Stored paths keep their
// "~/" form and are expanded at each use, so the same settings work after
// the home folder moves.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kes {

// The user's home folder: the override when one is set, else HOME. Empty
// when it cannot be determined.
std::string HomeDir();
// Makes HomeDir() return home (std::nullopt goes back to HOME), so tests
// never touch the real home folder.
void SetHomeDirForTesting(std::optional<std::string> home);

// Replaces a leading "~/" with HomeDir() and cleans the result. Any other
// path ("~", "~user/x", "/abs", "rel") is returned unchanged, and so is
// every path when the home folder is unknown.
std::string ExpandPath(std::string_view path);
// The same with an explicit home folder.
std::string ExpandPathWithHome(std::string_view path, std::string_view home);

// One text per file, whatever spelling of its path is stored or found
// ("~/" form, absolute, through a link): the expanded path with its links
// resolved. Two client-file paths name the same file exactly when their
// identities are equal.
std::string FileIdentity(std::string_view path, std::string_view home);

}  // namespace kes
