#include "clientfiles/env_file.h"

#include <vector>

#include "platform/files.h"

namespace kes {
namespace {

// An env file is a handful of lines; anything this large is not one.
constexpr std::size_t kMaxEnvFileBytes = 1024 * 1024;

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\n\r\f\v");
  return s.substr(first, last - first + 1);
}

bool isQuote(char c) { return c == '"' || c == '\'' || c == '`'; }

// The first character outside quotes that pred accepts; a quote closes at
// the same quote not preceded by a backslash.
template <typename Pred>
std::size_t findOutsideQuotes(std::string_view text, Pred pred) {
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote && (i == 0 || text[i - 1] != '\\')) quote = 0;
    } else if (isQuote(c)) {
      quote = c;
    } else if (pred(c)) {
      return i;
    }
  }
  return std::string_view::npos;
}

std::string unquoted(std::string_view value) {
  if (value.size() < 2 || !isQuote(value.front()) || value.back() != value.front()) return std::string(value);
  const char quote = value.front();
  value = value.substr(1, value.size() - 2);
  if (quote != '"') return std::string(value);
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size() && (value[i + 1] == 'n' || value[i + 1] == 'r')) {
      out += value[i + 1] == 'n' ? '\n' : '\r';
      ++i;
    } else {
      out += value[i];
    }
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    out.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  out.push_back(text.substr(start));
  return out;
}

}  // namespace

std::map<std::string, std::string> ParseEnvFile(std::string_view text) {
  std::map<std::string, std::string> out;
  for (std::string_view line : lines(text)) {
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = trim(line.substr(7));
    const std::size_t separator = findOutsideQuotes(line, [](char c) { return c == '=' || c == ':'; });
    if (separator == std::string_view::npos) continue;
    const std::string_view name = trim(line.substr(0, separator));
    std::string_view value = trim(line.substr(separator + 1));
    if (const std::size_t comment = findOutsideQuotes(value, [](char c) { return c == '#'; });
        comment != std::string_view::npos)
      value = trim(value.substr(0, comment));
    if (name.empty()) continue;
    out.insert_or_assign(std::string(name), unquoted(value));
  }
  return out;
}

Result<std::map<std::string, std::string>> ReadEnvFile(const std::string& path) {
  std::string text = KES_TRY_WRAP(ReadFile(path, kMaxEnvFileBytes), "failed to read the env file");
  return ParseEnvFile(text);
}

}  // namespace kes
