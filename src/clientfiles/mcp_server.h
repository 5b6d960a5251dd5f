// One MCP server entry as client configuration files hold it.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kes {

struct MCPServer {
  std::string URL;                             // "url"
  std::string Command;                         // "command"
  std::vector<std::string> Args;               // "args"
  std::map<std::string, std::string> Env;      // "env"
  std::map<std::string, std::string> Headers;  // "headers"
  // A file of more environment variables the client loads for a stdio
  // server, under "env" (VS Code's "envFile"); "" for none.
  std::string EnvFile;  // "envFile"
};

}  // namespace kes
