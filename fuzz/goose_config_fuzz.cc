// Goose's config.yaml reader and its one-entry editor, with a file's text
// as it comes from disk: each entry read is rewritten, its command set,
// and given back, which must give back the text byte for byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "clientfiles/yaml_client_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = kes::clientfiles::ReadYAMLClientText(text);
  if (!entries) return 0;
  kes::MCPServer gateway;
  gateway.Command = "/usr/bin/kestrune";
  gateway.Args = {"localhost:11211", "kestrune-entry-abcde"};
  for (const kes::ClientEntry& entry : *entries) {
    (void)kes::clientfiles::DecodeYAMLClientEntry(entry.Name, entry.Text);
    auto enabled = kes::clientfiles::PutYAMLClientEntry(text, entry.Name, gateway);
    if (enabled) {
      (void)kes::clientfiles::SetYAMLClientEntryCommand(*enabled, entry.Name, "/opt/kestrune");
      auto restored = kes::clientfiles::RestoreYAMLClientEntry(*enabled, entry.Name, entry.Text);
      if (restored && *restored != text) __builtin_trap();
    }
    (void)kes::clientfiles::RemoveYAMLClientEntry(text, entry.Name);
  }
  (void)kes::clientfiles::AddYAMLClientEntry(text, "added", gateway);
  return 0;
}
