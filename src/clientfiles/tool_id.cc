#include "clientfiles/tool_id.h"

#include <limits>
#include <random>

namespace kes {
namespace {

// Enough redraws that a collision is never returned in practice, few enough
// that a predicate which reports everything as taken cannot hang a caller.
constexpr int kMaxDraws = 64;

// Adapts RandomBits to the standard generator requirements so the
// distribution below does the unbiased mapping onto 26 letters.
struct BitsGenerator {
  using result_type = std::uint32_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<std::uint32_t>::max(); }
  result_type operator()() { return (*bits)(); }
  const RandomBits* bits;
};

// One generator per thread: no lock on the connection tasks that make
// session identifiers, and each is seeded at random on first use.
std::uint32_t processBits() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<std::uint32_t>(rng());
}

bool isNameSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

std::string GenerateUUID(int n) {
  static const RandomBits bits = processBits;
  return GenerateUUID(n, bits);
}

std::string GenerateUUID(int n, const RandomBits& bits) {
  if (n <= 0) return {};
  BitsGenerator gen{&bits};
  std::uniform_int_distribution<int> letter(0, 25);
  std::string out(static_cast<std::size_t>(n), 'a');
  for (char& c : out) c = static_cast<char>('a' + letter(gen));
  return out;
}

std::string CleanToolName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name)
    if (!isNameSpace(c)) out += c;
  return out;
}

std::string GenerateToolId(std::string_view name, const IdInUse& inUse) {
  static const RandomBits bits = processBits;
  return GenerateToolId(name, inUse, bits);
}

std::string GenerateToolId(std::string_view name, const IdInUse& inUse, const RandomBits& bits) {
  const std::string prefix = std::string(kToolIdPrefix) + CleanToolName(name) + "-";
  std::string id;
  for (int draw = 0; draw < kMaxDraws; ++draw) {
    id = prefix + GenerateUUID(kToolIdLetters, bits);
    if (!inUse || !inUse(id)) break;
  }
  return id;
}

}  // namespace kes
