// The management core's configuration: the persisted records, the settings
// file (~/.kestrune/config.json, an encrypted blob), the tools index and the
// management mutex that guards all of it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clientfiles/mcp_server.h"
#include "protocol/server_app_details.h"

namespace kes {

class BlobCipher;

inline constexpr std::string_view kDefaultPort = "11211";
inline constexpr std::string_view kSettingsFolder = ".kestrune";
inline constexpr std::string_view kSettingsFileName = "config.json";

// JSON keys are given beside each field; records are written in field order.

struct ClientAppDetails {
  std::string Name;     // "name"
  std::string Version;  // "version"
};

struct ToolMethod {
  std::int64_t Id = 0;              // "id"
  std::string Name;                 // "name"
  std::string Description;          // "description"
  std::vector<std::string> Params;  // "params", null when empty
  std::string Policy;               // "policy"
};

struct ToolDetails {
  ServerAppDetails Server;                   // "server", always written
  ClientAppDetails Client;                   // "client", always written
  std::map<std::string, ToolMethod> Methods;  // "methods", left out when empty
};

struct ToolInfo {
  std::string Name;                    // "name"
  std::string ToolId;                  // "toolId"
  MCPServer Server;                    // "server", all five keys always written
  std::int64_t IsLogging = 0;          // "isLogging"
  bool IsStdioForced = false;          // "isStdioForced"
  bool IsHijacked = false;             // "isHijacked"
  std::int64_t ConnectionsCounter = 0;  // never persisted
  bool IsPresent = false;              // "isPresent"
  bool IsAbandoned = false;            // "isAbandoned"
  ::kes::ToolDetails ToolDetails;      // "details"
};

struct AppConfigFile {
  std::string Path;             // "path"
  std::vector<ToolInfo> Tools;  // "tools"
  bool IsPresent = false;       // "isPresent"
};

struct App {
  std::string Name;                        // "name"
  std::string DisplayName;                 // "displayName"
  std::vector<AppConfigFile> ConfigFiles;  // "configFiles"
  bool Hidden = false;                     // "hidden"
};

// The cloud account's records, kept here because the settings file holds them.
struct OAuthTokens {
  std::string AccessToken;   // "access_token"
  std::string RefreshToken;  // "refresh_token"
  std::string IDToken;       // "id_token"
  std::int64_t Expiry = 0;   // "expiry", seconds since 1970; 0 is expired
};

struct CloudUserData {
  std::string Email;    // "email"
  std::string Picture;  // "picture"
  OAuthTokens Tokens;   // "tokens"
};

struct Space {
  std::string ID;        // "id"
  std::string Name;      // "name"
  std::string Endpoint;  // "endpoint"
};

struct KestruneConfig {
  std::vector<App> Apps;                               // "apps"
  std::string Port = std::string(kDefaultPort);        // "port"
  std::optional<::kes::CloudUserData> CloudUserData;   // "cloud_user_data", left out when absent
  std::vector<Space> Spaces;                           // "spaces", left out when empty
};

// Compact JSON of the settings file, keys in the order above.
std::string EncodeConfig(const KestruneConfig& config);
// Decodes settings JSON over `config`: keys missing from the text keep their
// values, unknown keys are ignored, null leaves a field as it is. On failure
// `config` may be partly filled: decode into a scratch copy.
Status DecodeConfig(std::string_view json, KestruneConfig& config);

// Tool identifier -> the record inside the configuration. Valid until the
// next change of the lists that hold the records; RecalcTools rebuilds it.
using ToolsIndex = std::map<std::string, ToolInfo*, std::less<>>;

// The configuration store. One per process in the program (see
// ProcessConfigStore); tests make their own with a temporary home and a
// cipher over a fake secret store.
//
// Lock order: the management mutex is taken before any gateway lock is
// called into and is never held while a security alert waits.
class ConfigStore {
 public:
  // home: the folder that holds ".kestrune"; empty means $HOME at each use.
  // cipher: must outlive the store; nullptr means the process-wide one.
  explicit ConfigStore(std::string home = {}, BlobCipher* cipher = nullptr);

  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // The management mutex: guards Config(), Tools() and every ToolInfo.
  std::mutex& Mutex() { return mu_; }
  // Caller holds Mutex().
  KestruneConfig& Config() { return config_; }
  const ToolsIndex& Tools() const { return tools_; }
  ToolInfo* FindTool(std::string_view toolId) const;

  // Path of a file in the settings folder, creating the folder (0755).
  Result<std::string> GetConfigFullPath(std::string_view name);
  // Takes the mutex. Replaces the configuration with the settings file.
  Status LoadConfig();
  // Caller holds the mutex. Writes the settings file; failures are logged.
  void SaveConfig();
  // Caller holds the mutex. Rebuilds the index, then saves.
  void RecalcTools();

 private:
  Result<std::string> homeFolder() const;
  Status keepUnreadableFileAside(const std::string& path);

  const std::string home_;
  BlobCipher* const cipher_;
  std::mutex mu_;
  KestruneConfig config_;
  ToolsIndex tools_;
  // The settings file on disk could not be read, decrypted or decoded: it is
  // kept aside before the next save replaces it.
  bool keep_aside_pending_ = false;
};

// The process's store over $HOME and the system secret store.
ConfigStore& ProcessConfigStore();

// Thin wrappers over ProcessConfigStore().
Result<std::string> GetConfigFullPath(std::string_view name);
Status LoadConfig();
void SaveConfig();
void RecalcTools();

}  // namespace kes
