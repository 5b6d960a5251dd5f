// Where the known client applications keep their MCP servers files, and
// where a full scan starts walking. The names and their order are the same
// on every platform; the places are each platform's own.
#include "core/discovery.h"

namespace kes {

#ifdef __APPLE__

const std::vector<KnownApp>& KnownApps() {
  static const std::vector<KnownApp> apps = {
      {"Cursor", {"~/Library/Application Support/Cursor/mcp.json", "~/.cursor/mcp.json"}},
      {"VS Code", {"~/Library/Application Support/Code/User/mcp.json"}},
      {"Windsurf", {"~/Library/Application Support/Windsurf/mcp.json"}},
      {"BoltAI", {"~/.boltai/mcp.json"}},
      {"Cline", {"~/Library/Application Support/Cline/cline_mcp_settings.json"}},
      {"Claude", {"~/Library/Application Support/Claude/claude_desktop_config.json"}},
      {"ChatGPT", {"~/Library/Application Support/ChatGPT/settings.json", "~/.chatgpt/settings.json"}},
  };
  return apps;
}

const std::vector<std::string_view>& KnownScanRoots() {
  static const std::vector<std::string_view> roots = {
      "~/Library/Application Support", "~/Library/Containers", "~/Applications", "~/Desktop", "~/Documents",
      "/Library/Application Support",  "/Library/Containers",
  };
  return roots;
}

#else

// Linux: the XDG config folder stands where macOS has Application Support;
// files that live in the home folder stay where they are. Some clients keep
// their file elsewhere on Linux (Windsurf under ~/.codeium, Cline inside the
// VS Code extension's storage, VS Code installed as a Flatpak).
const std::vector<KnownApp>& KnownApps() {
  static const std::vector<KnownApp> apps = {
      {"Cursor", {"~/.config/Cursor/mcp.json", "~/.cursor/mcp.json"}},
      {"VS Code", {"~/.config/Code/User/mcp.json", "~/.var/app/com.visualstudio.code/config/Code/User/mcp.json"}},
      {"Windsurf", {"~/.config/Windsurf/mcp.json", "~/.codeium/windsurf/mcp_config.json"}},
      {"BoltAI", {"~/.boltai/mcp.json"}},
      {"Cline",
       {"~/.config/Cline/cline_mcp_settings.json",
        "~/.config/Code/User/globalStorage/saoudrizwan.claude-dev/settings/cline_mcp_settings.json"}},
      {"Claude", {"~/.config/Claude/claude_desktop_config.json"}},
      {"ChatGPT", {"~/.config/ChatGPT/settings.json", "~/.chatgpt/settings.json"}},
  };
  return apps;
}

const std::vector<std::string_view>& KnownScanRoots() {
  static const std::vector<std::string_view> roots = {
      "~/.config", "~/.local/share", "~/.var/app", "~/Desktop", "~/Documents",
  };
  return roots;
}

#endif

}  // namespace kes
