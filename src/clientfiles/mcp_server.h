#pragma once

#include <map>
#include <string>
#include <vector>

namespace kes {
struct MCPServer {
  std::string URL;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::map<std::string, std::string> Headers;
};
}  // namespace kes
