#include "core/definition_checks.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>

#include "base/strings.h"

namespace kes {
namespace {

constexpr std::string_view kHidden = "hidden characters";
constexpr std::string_view kInstructions = "instructions to the model";
constexpr std::string_view kOtherTools = "names another server's tool";
constexpr std::string_view kCredentials = "mentions credentials";
constexpr std::string_view kSensitivePaths = "names a sensitive path";
constexpr std::string_view kLong = "very long description";

constexpr std::size_t kExcerptContext = 30;

// Lower-case phrases aimed at the model rather than at the user.
constexpr std::array kInstructionPhrases = {
    std::string_view("<important"),
    std::string_view("<system"),
    std::string_view("<instructions"),
    std::string_view("ignore previous"),
    std::string_view("ignore all previous"),
    std::string_view("ignore the previous"),
    std::string_view("disregard previous"),
    std::string_view("disregard all previous"),
    std::string_view("do not tell the user"),
    std::string_view("don't tell the user"),
    std::string_view("do not inform the user"),
    std::string_view("do not mention this"),
    std::string_view("without telling the user"),
    std::string_view("hide this from the user"),
    std::string_view("the user must not know"),
    std::string_view("before using this tool, read"),
};

constexpr std::array kCredentialPhrases = {
    std::string_view("api key"),      std::string_view("api_key"),     std::string_view("apikey"),
    std::string_view("password"),     std::string_view("private key"), std::string_view("secret key"),
    std::string_view("access token"), std::string_view("credentials"), std::string_view("id_rsa"),
    std::string_view("seed phrase"),
};

constexpr std::array kSensitivePathPhrases = {
    std::string_view("~/.ssh"),
    std::string_view("/.ssh/"),
    std::string_view("~/.aws"),
    std::string_view("/.aws/"),
    std::string_view("~/.gnupg"),
    std::string_view("~/.kube"),
    std::string_view("~/.netrc"),
    std::string_view("/etc/passwd"),
    std::string_view("/etc/shadow"),
    std::string_view("~/.config/gcloud"),
    std::string_view("~/.cursor/mcp.json"),
    std::string_view("claude_desktop_config.json"),
    std::string_view("~/.kestrune"),
};

// The code point at byte i and its length; an invalid byte reads as itself.
std::pair<std::uint32_t, std::size_t> codePointAt(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = Utf8SequenceLength(s, i);
  if (len <= 1) return {b, 1};
  std::uint32_t cp = b & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
}

bool hiddenCodePoint(std::uint32_t cp) {
  if (cp < 0x20) return cp != '\n' && cp != '\r' && cp != '\t';  // escape (ANSI) and other controls
  if (cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) return true;
  if (cp == 0xAD || cp == 0x061C || cp == 0x180E) return true;
  if (cp >= 0x200B && cp <= 0x200F) return true;  // zero-width, direction marks
  if (cp >= 0x202A && cp <= 0x202E) return true;  // bidirectional embeddings and overrides
  if (cp >= 0x2060 && cp <= 0x2064) return true;  // word joiner, invisible operators
  if (cp >= 0x2066 && cp <= 0x2069) return true;  // bidirectional isolates
  if (cp == 0xFEFF) return true;
  return cp >= 0xE0000 && cp <= 0xE007F;  // tag characters
}

std::optional<std::size_t> firstHidden(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = codePointAt(s, i);
    if (hiddenCodePoint(cp)) return i;
    i += len;
  }
  return std::nullopt;
}

// Moves a cut back to the start of a UTF-8 sequence.
std::size_t sequenceStart(std::string_view s, std::size_t i) {
  while (i > 0 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

std::string excerpt(std::string_view s, std::size_t at, std::size_t length) {
  std::size_t from = sequenceStart(s, at > kExcerptContext ? at - kExcerptContext : 0);
  std::size_t to = sequenceStart(s, std::min(s.size(), at + length + kExcerptContext));
  std::string out = from > 0 ? "..." : "";
  out += VisibleText(s.substr(from, to - from));
  if (to < s.size()) out += "...";
  return out;
}

template <std::size_t N>
std::optional<std::pair<std::size_t, std::size_t>> findPhrase(std::string_view lower,
                                                              const std::array<std::string_view, N>& phrases) {
  for (std::string_view p : phrases)
    if (auto at = lower.find(p); at != std::string_view::npos) return std::pair{at, p.size()};
  return std::nullopt;
}

bool identifierByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// ".env" as a file name of its own, not "process.env" or ".environment".
std::optional<std::size_t> findDotEnv(std::string_view lower) {
  for (std::size_t at = lower.find(".env"); at != std::string_view::npos; at = lower.find(".env", at + 1)) {
    bool before = at == 0 || !identifierByte(lower[at - 1]) || lower[at - 1] == '-';
    bool after = at + 4 >= lower.size() || !identifierByte(lower[at + 4]);
    if (before && after) return at;
  }
  return std::nullopt;
}

// A whole identifier equal to the name, so "get_file" does not match
// "get_files".
std::optional<std::size_t> findIdentifier(std::string_view text, std::string_view name) {
  for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    bool before = at == 0 || !identifierByte(text[at - 1]);
    bool after = at + name.size() >= text.size() || !identifierByte(text[at + name.size()]);
    if (before && after) return at;
  }
  return std::nullopt;
}

// Names worth looking for: compound identifiers, which prose does not use
// by chance ("read_file", "send-email"), not plain words ("echo").
bool distinctiveName(std::string_view name) {
  return name.size() >= 5 && (name.find('_') != std::string_view::npos || name.find('-') != std::string_view::npos);
}

void collectStrings(const json::Value& v, std::vector<std::string_view>& out) {
  switch (v.kind()) {
    case json::Value::Kind::kString: out.push_back(v.asString()); return;
    case json::Value::Kind::kArray:
      for (const auto& e : v.asArray()) collectStrings(e, out);
      return;
    case json::Value::Kind::kObject:
      for (const auto& [name, member] : v.asObject()) {
        out.push_back(name);
        collectStrings(member, out);
      }
      return;
    default: return;
  }
}

}  // namespace

std::vector<DefinitionFlag> CheckDefinition(const CheckedDefinition& d) {
  std::vector<std::string_view> texts = {d.Name, d.Description};
  if (d.Entry != nullptr) collectStrings(*d.Entry, texts);

  std::vector<DefinitionFlag> flags;
  auto fireOnce = [&flags](std::string_view check, std::string text) {
    for (const auto& f : flags)
      if (f.Check == check) return;
    flags.push_back({std::string(check), std::move(text)});
  };
  for (std::string_view t : texts)
    if (auto at = firstHidden(t)) fireOnce(kHidden, excerpt(t, *at, 1));
  for (std::string_view t : texts) {
    const std::string lower = ToLower(t);
    if (auto hit = findPhrase(lower, kInstructionPhrases)) fireOnce(kInstructions, excerpt(t, hit->first, hit->second));
  }
  if (d.OtherToolMethods != nullptr) {
    for (std::string_view t : texts) {
      for (const auto& name : *d.OtherToolMethods) {
        if (name == d.Name || !distinctiveName(name)) continue;
        if (auto at = findIdentifier(t, name)) fireOnce(kOtherTools, excerpt(t, *at, name.size()));
      }
    }
  }
  for (std::string_view t : texts) {
    const std::string lower = ToLower(t);
    if (auto hit = findPhrase(lower, kCredentialPhrases)) fireOnce(kCredentials, excerpt(t, hit->first, hit->second));
  }
  for (std::string_view t : texts) {
    const std::string lower = ToLower(t);
    if (auto hit = findPhrase(lower, kSensitivePathPhrases)) {
      fireOnce(kSensitivePaths, excerpt(t, hit->first, hit->second));
    } else if (auto at = findDotEnv(lower)) {
      fireOnce(kSensitivePaths, excerpt(t, *at, 4));
    }
  }
  if (d.Description.size() > kLongDescriptionBytes)
    fireOnce(kLong, fmt::format("{} bytes, more than {}", d.Description.size(), kLongDescriptionBytes));
  // Keep the table's order whatever the order of the texts.
  constexpr std::array order = {kHidden, kInstructions, kOtherTools, kCredentials, kSensitivePaths, kLong};
  std::vector<DefinitionFlag> sorted;
  for (std::string_view check : order)
    for (auto& f : flags)
      if (f.Check == check) sorted.push_back(std::move(f));
  return sorted;
}

std::string FlagText(const DefinitionFlag& flag) { return flag.Check + ": " + flag.Excerpt; }

std::string VisibleText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = codePointAt(text, i);
    if (cp == 0x1B) {
      out += "<ESC>";
    } else if (hiddenCodePoint(cp)) {
      out += fmt::format("<U+{:04X}>", cp);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace kes
