#include "clientfiles/carried_values.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

namespace kes {
namespace {

constexpr std::string_view kCommand = "COMMAND";
constexpr std::string_view kArg = "ARG_";
constexpr std::string_view kEnv = "ENV_";
constexpr std::string_view kURL = "URL";
constexpr std::string_view kHeader = "HEADER_";
constexpr std::string_view kEnvFile = "ENVFILE";

std::optional<size_t> argIndex(std::string_view digits) {
  size_t index = 0;
  if (digits.empty() || digits.size() > 6) return std::nullopt;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return index;
}

// The stored text of one field, when that field exists.
std::string* fieldOf(MCPServer& server, std::string_view field) {
  if (field == kCommand) return &server.Command;
  if (field == kURL) return &server.URL;
  if (field == kEnvFile) return &server.EnvFile;
  if (field.starts_with(kArg)) {
    auto index = argIndex(field.substr(kArg.size()));
    return index && *index < server.Args.size() ? &server.Args[*index] : nullptr;
  }
  auto inMap = [&](std::map<std::string, std::string>& map, std::string_view name) -> std::string* {
    auto it = map.find(std::string(name));
    return it == map.end() ? nullptr : &it->second;
  };
  if (field.starts_with(kEnv)) return inMap(server.Env, field.substr(kEnv.size()));
  if (field.starts_with(kHeader)) return inMap(server.Headers, field.substr(kHeader.size()));
  return nullptr;
}

}  // namespace

bool BearsVariable(std::string_view text) { return text.find('$') != std::string_view::npos; }

std::map<std::string, std::string> CarriedFields(const MCPServer& server) {
  std::map<std::string, std::string> out;
  if (BearsVariable(server.Command)) out.emplace(kCommand, server.Command);
  for (size_t i = 0; i < server.Args.size(); ++i) {
    if (BearsVariable(server.Args[i])) out.emplace(fmt::format("{}{}", kArg, i), server.Args[i]);
  }
  for (const auto& [name, value] : server.Env) {
    if (BearsVariable(value)) out.emplace(fmt::format("{}{}", kEnv, name), value);
  }
  if (BearsVariable(server.URL)) out.emplace(kURL, server.URL);
  if (BearsVariable(server.EnvFile)) out.emplace(kEnvFile, server.EnvFile);
  for (const auto& [name, value] : server.Headers) {
    if (BearsVariable(value)) out.emplace(fmt::format("{}{}", kHeader, name), value);
  }
  return out;
}

Status CheckCarriable(const MCPServer& server, bool throughStdioClient) {
  for (const auto& [name, value] : server.Env) {
    if (BearsVariable(name)) return Fail(fmt::format("the environment name '{}' holds a variable", name));
  }
  for (const auto& [name, value] : server.Headers) {
    if (BearsVariable(name)) return Fail(fmt::format("the header name '{}' holds a variable", name));
  }
  if (throughStdioClient || server.URL.empty()) return Ok();
  if (BearsVariable(server.URL))
    return Fail("the url holds a variable the client resolves, which the gateway cannot receive over http");
  for (const auto& [name, value] : server.Headers) {
    if (BearsVariable(value))
      return Fail(fmt::format(
          "the header '{}' holds a variable the client resolves, which the gateway cannot receive over http", name));
  }
  return Ok();
}

namespace {

bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

Result<MCPServer> WithCarriedValues(const MCPServer& stored, const std::map<std::string, std::string>& values,
                                    std::string_view key) {
  const auto given = values.find(std::string(kCarriedKeyField));
  if (key.empty() || given == values.end() || !sameKey(given->second, key))
    return Fail("the values do not carry the tool's key");
  MCPServer out = stored;
  // Checked against the stored text, not the one being built: a value never
  // opens a field for the next one.
  MCPServer original = stored;
  for (const auto& [field, value] : values) {
    if (field == kCarriedKeyField) continue;
    std::string* text = fieldOf(out, field);
    const std::string* before = fieldOf(original, field);
    if (text == nullptr || before == nullptr || !BearsVariable(*before))
      return Fail(fmt::format("value for '{}' is not one the tool's entry refers to", field));
    *text = value;
  }
  return out;
}

}  // namespace kes
