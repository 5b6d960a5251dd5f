// Codex's config.toml reader and its one-table editor, with a file's text
// as it comes from disk: each entry read is rewritten and given back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "clientfiles/toml_client_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = kes::clientfiles::ReadTOMLClientText(text);
  if (!entries) return 0;
  kes::MCPServer gateway;
  gateway.Command = "/usr/bin/kestrune";
  gateway.Args = {"localhost:11211", "kestrune-entry-abcde"};
  for (const kes::ClientEntry& entry : *entries) {
    auto enabled = kes::clientfiles::PutTOMLClientEntry(text, entry.Name, gateway);
    if (enabled) (void)kes::clientfiles::RestoreTOMLClientEntry(*enabled, entry.Name, entry.Text);
    (void)kes::clientfiles::RemoveTOMLClientEntry(text, entry.Name);
  }
  return 0;
}
