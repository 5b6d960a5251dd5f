// Tool identifiers: "kestrune-<name without whitespace>-<five letters>".
// The gateway also uses the same shape for the session identifiers of stdio
// connections ("kestrune-phonystdio-...").
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kes {

inline constexpr std::string_view kToolIdPrefix = "kestrune-";
inline constexpr int kToolIdLetters = 5;

// Uniformly distributed 32-bit values. Tests pass their own to get known
// letters; everything else uses the process's generator, seeded at random.
using RandomBits = std::function<std::uint32_t()>;

// n letters, each drawn uniformly from a to z. Not an RFC 4122 UUID.
std::string GenerateUUID(int n);
std::string GenerateUUID(int n, const RandomBits& bits);

// Whether an identifier is already taken.
using IdInUse = std::function<bool(std::string_view id)>;

// The server name with every space, tab, line feed, carriage return and form
// feed removed; everything else, upper case included, stays.
std::string CleanToolName(std::string_view name);

// A new identifier for a server name. When inUse is given, a draw it reports
// as taken is drawn again (a bounded number of times: with 26^5 letter
// combinations per name a second draw is already rare).
std::string GenerateToolId(std::string_view name, const IdInUse& inUse = {});
std::string GenerateToolId(std::string_view name, const IdInUse& inUse, const RandomBits& bits);

}  // namespace kes
