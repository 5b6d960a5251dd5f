// Continue's config.yaml and block files (a list of entries that name
// themselves), with a file's text as it comes from disk: each entry read is
// rewritten, its command set, and given back, which must give back the text
// byte for byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "clientfiles/yaml_client_file.h"

namespace {
constexpr auto kList = kes::clientfiles::YAMLServers::kContinueList;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = kes::clientfiles::ReadYAMLClientText(text, kList);
  if (!entries) return 0;
  kes::MCPServer gateway;
  gateway.Command = "/usr/bin/kestrune";
  gateway.Args = {"localhost:11211", "kestrune-entry-abcde"};
  for (const kes::ClientEntry& entry : *entries) {
    (void)kes::clientfiles::DecodeYAMLClientEntry(entry.Name, entry.Text, kList);
    auto enabled = kes::clientfiles::PutYAMLClientEntry(text, entry.Name, gateway, kList);
    if (enabled) {
      (void)kes::clientfiles::SetYAMLClientEntryCommand(*enabled, entry.Name, "/opt/kestrune", kList);
      auto restored = kes::clientfiles::RestoreYAMLClientEntry(*enabled, entry.Name, entry.Text, kList);
      if (restored && *restored != text) __builtin_trap();
    }
    (void)kes::clientfiles::RemoveYAMLClientEntry(text, entry.Name, kList);
  }
  (void)kes::clientfiles::AddYAMLClientEntry(text, "added", gateway, kList);
  return 0;
}
