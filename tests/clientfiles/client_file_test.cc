#include "clientfiles/client_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kes {
namespace {

namespace fs = std::filesystem;

std::string readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const std::string& p, const std::string& bytes) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string fixture(const std::string& name) {
  return readAll(std::string(KES_SOURCE_DIR) + "/tests/fixtures/clientfiles/clients/" + name);
}

std::vector<std::string> namesOf(const std::vector<ClientEntry>& entries) {
  std::vector<std::string> names;
  for (const ClientEntry& e : entries) names.push_back(e.Name);
  return names;
}

const ClientEntry* find(const std::vector<ClientEntry>& entries, const std::string& name) {
  for (const ClientEntry& e : entries) {
    if (e.Name == name) return &e;
  }
  return nullptr;
}

// One client's file, installed where that client keeps it.
struct ClientCase {
  std::string fixture;
  std::string where;  // under the temporary home
  std::string format;
  std::vector<std::string> servers;
  std::vector<std::string> disabled;
  std::string stdioEntry;   // rewritten to the gateway's stdio form
  std::string remoteEntry;  // rewritten to the gateway's URL ("" for none)
  std::string urlMember;    // how this client names that URL
  bool keepsHeaders = false;
  std::string keptMember;  // a member only the client knows, which must survive
  std::string comment;     // a comment next to the rewritten entry ("" where none)
};

const std::vector<ClientCase>& clientCases() {
  static const std::vector<ClientCase> cases = {
      {"cursor_mcp.json",
       ".cursor/mcp.json",
       "Cursor",
       {"server-name", "context7"},
       {},
       "server-name",
       "context7",
       "url",
       true,
       "",
       ""},
      {"vscode_mcp.json",
       ".config/Code/User/mcp.json",
       "VS Code",
       {"memory", "github"},
       {},
       "memory",
       "github",
       "url",
       true,
       "\"envFile\": \"${workspaceFolder}/.env\"",
       "// The reference memory server, started with npx."},
      {"vscode_mcp.json",
       "work/app/.vscode/mcp.json",
       "VS Code",
       {"memory", "github"},
       {},
       "memory",
       "",
       "",
       false,
       "\"envFile\"",
       "/* trailing comma: VS Code allows it */"},
      {"claude_code.json",
       ".claude.json",
       "Claude Code",
       {"memory", "notion"},
       {},
       "memory",
       "notion",
       "url",
       true,
       "",
       ""},
      {"cline_mcp_settings.json",
       ".config/Code/User/globalStorage/saoudrizwan.claude-dev/settings/cline_mcp_settings.json",
       "Cline",
       {"local-server", "remote-server", "paused"},
       {"paused"},
       "local-server",
       "remote-server",
       "url",
       false,
       "\"alwaysAllow\": [\"tool1\", \"tool2\"]",
       ""},
      {"windsurf_mcp_config.json",
       ".codeium/windsurf/mcp_config.json",
       "Windsurf",
       {"github", "figma"},
       {},
       "github",
       "figma",
       "serverUrl",
       false,
       "\"disabledTools\": [\"create_issue\"]",
       ""},
      {"gemini_settings.json",
       ".gemini/settings.json",
       "Gemini CLI",
       {"pythonTools", "httpServer"},
       {},
       "pythonTools",
       "httpServer",
       "httpUrl",
       true,
       "\"trust\": false",
       ""},
      {"zed_settings.json",
       ".config/zed/settings.json",
       "Zed",
       {"local-mcp-server", "remote-mcp-server", "switched-off"},
       {"switched-off"},
       "local-mcp-server",
       "remote-mcp-server",
       "url",
       true,
       "\"source\": \"custom\"",
       "// Started by Zed itself."},
      {"lmstudio_mcp.json",
       ".lmstudio/mcp.json",
       "LM Studio",
       {"hf-mcp-server", "everything"},
       {},
       "everything",
       "hf-mcp-server",
       "url",
       true,
       "",
       ""},
      {"claude_desktop_config.json",
       ".config/Claude/claude_desktop_config.json",
       "Claude",
       {"filesystem"},
       {},
       "filesystem",
       "",
       "",
       false,
       "",
       ""},
  };
  return cases;
}

class ClientFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kes-clientfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
  }
  void TearDown() override { fs::remove_all(home_); }

  std::string install(const ClientCase& c) {
    const std::string path = home_ + "/" + c.where;
    writeAll(path, fixture(c.fixture));
    return path;
  }

  MCPServer gatewayStdio() {
    MCPServer s;
    s.Command = "/opt/kestrune/bin/kestrune";
    s.Args = {"localhost:11211", "kestrune-entry-abcde"};
    return s;
  }

  std::string home_;
};

TEST_F(ClientFileTest, ReadsEachClientsFileKeepingWhatItDoesNotUse) {
  for (const ClientCase& c : clientCases()) {
    SCOPED_TRACE(c.where);
    const std::string path = install(c);
    EXPECT_EQ(ClientFormatForPath(path).Name, c.format);
    auto entries = ReadClientFile(path);
    ASSERT_TRUE(entries) << entries.error().Message();
    EXPECT_EQ(namesOf(*entries), c.servers);
    std::vector<std::string> disabled;
    for (const ClientEntry& e : *entries) {
      if (e.Disabled) disabled.push_back(e.Name);
      // The entry's own bytes, to give back later.
      EXPECT_NE(fixture(c.fixture).find(e.Text), std::string::npos);
    }
    EXPECT_EQ(disabled, c.disabled);
  }
}

TEST_F(ClientFileTest, EnableThenDisableGivesTheFileBackByteForByte) {
  for (const ClientCase& c : clientCases()) {
    SCOPED_TRACE(c.where);
    const std::string path = install(c);
    const std::string original = readAll(path);
    auto before = ReadClientFile(path);
    ASSERT_TRUE(before) << before.error().Message();
    const ClientEntry* entry = find(*before, c.stdioEntry);
    ASSERT_NE(entry, nullptr);

    ASSERT_TRUE(PutClientEntry(path, c.stdioEntry, gatewayStdio()));
    const std::string enabled = readAll(path);
    // Only the entry's own bytes changed.
    const std::size_t at = original.find(entry->Text);
    EXPECT_EQ(enabled.substr(0, at), original.substr(0, at));
    const std::string tail = original.substr(at + entry->Text.size());
    EXPECT_TRUE(enabled.ends_with(tail));
    if (!c.keptMember.empty()) {
      EXPECT_NE(enabled.find(c.keptMember), std::string::npos) << enabled;
    }
    if (!c.comment.empty()) {
      EXPECT_NE(enabled.find(c.comment), std::string::npos) << enabled;
    }

    auto rewritten = ReadClientFile(path);
    ASSERT_TRUE(rewritten) << rewritten.error().Message();
    EXPECT_EQ(namesOf(*rewritten), c.servers);
    const ClientEntry* now = find(*rewritten, c.stdioEntry);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->Server.Command, gatewayStdio().Command);
    EXPECT_EQ(now->Server.Args, gatewayStdio().Args);
    EXPECT_TRUE(now->Server.Env.empty());

    ASSERT_TRUE(RestoreClientEntry(path, c.stdioEntry, entry->Text));
    EXPECT_EQ(readAll(path), original);
  }
}

TEST_F(ClientFileTest, SettingTheCommandEditsOnlyItsValue) {
  for (const ClientCase& c : clientCases()) {
    SCOPED_TRACE(c.where);
    const std::string path = install(c);
    ASSERT_TRUE(PutClientEntry(path, c.stdioEntry, gatewayStdio()));
    const std::string enabled = readAll(path);
    const std::string old = "\"" + gatewayStdio().Command + "\"";
    const std::size_t at = enabled.find(old);
    ASSERT_NE(at, std::string::npos) << enabled;

    ASSERT_TRUE(SetClientEntryCommand(path, c.stdioEntry, "/usr/bin/kestrune"));
    std::string want = enabled;
    want.replace(at, old.size(), "\"/usr/bin/kestrune\"");
    EXPECT_EQ(readAll(path), want);
  }
  const std::string path = install(clientCases().front());
  auto missing = SetClientEntryCommand(path, "no-such-entry", "/usr/bin/kestrune");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "server 'no-such-entry' not found");
}

TEST_F(ClientFileTest, URLEntriesTakeTheClientsOwnURLForm) {
  for (const ClientCase& c : clientCases()) {
    if (c.remoteEntry.empty()) continue;
    SCOPED_TRACE(c.where);
    const std::string path = install(c);
    const std::string original = readAll(path);
    auto before = ReadClientFile(path);
    ASSERT_TRUE(before);
    const ClientEntry* entry = find(*before, c.remoteEntry);
    ASSERT_NE(entry, nullptr);
    EXPECT_FALSE(entry->Server.URL.empty());

    MCPServer gateway;
    gateway.URL = "http://localhost:11211/kestrune-remote-abcde/mcp";
    gateway.Headers = entry->Server.Headers;
    ASSERT_TRUE(PutClientEntry(path, c.remoteEntry, gateway));
    const std::string enabled = readAll(path);
    EXPECT_NE(enabled.find("\"" + c.urlMember + "\": \"" + gateway.URL + "\""), std::string::npos) << enabled;
    auto rewritten = ReadClientFile(path);
    ASSERT_TRUE(rewritten) << rewritten.error().Message();
    const ClientEntry* now = find(*rewritten, c.remoteEntry);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->Server.URL, gateway.URL);
    const std::map<std::string, std::string> none;
    EXPECT_EQ(now->Server.Headers, c.keepsHeaders ? entry->Server.Headers : none);

    ASSERT_TRUE(RestoreClientEntry(path, c.remoteEntry, entry->Text));
    EXPECT_EQ(readAll(path), original);
  }
}

TEST_F(ClientFileTest, AddedEntryReadsBackAndRemovingItKeepsTheRest) {
  for (const ClientCase& c : clientCases()) {
    SCOPED_TRACE(c.where);
    const std::string path = install(c);
    MCPServer added;
    added.Command = "node";
    added.Args = {"server.js"};
    added.Env = {{"MODE", "test"}};
    ASSERT_TRUE(AddClientEntry(path, "added", added));
    EXPECT_FALSE(AddClientEntry(path, "added", added));
    auto entries = ReadClientFile(path);
    ASSERT_TRUE(entries) << entries.error().Message() << readAll(path);
    std::vector<std::string> names = c.servers;
    names.push_back("added");
    EXPECT_EQ(namesOf(*entries), names);
    EXPECT_EQ(find(*entries, "added")->Server.Env, added.Env);

    auto removed = RemoveClientEntry(path, c.stdioEntry);
    ASSERT_TRUE(removed) << removed.error().Message();
    EXPECT_EQ(removed->Name, c.stdioEntry);
    auto after = ReadClientFile(path);
    ASSERT_TRUE(after) << after.error().Message() << readAll(path);
    std::erase(names, c.stdioEntry);
    EXPECT_EQ(namesOf(*after), names);
    EXPECT_FALSE(RemoveClientEntry(path, c.stdioEntry));
  }
}

TEST_F(ClientFileTest, RefusesOnlyFilesTheClientCouldNotReadEither) {
  struct Case {
    std::string where;
    std::string text;
    std::string error;  // "" when accepted
    std::vector<std::string> servers;
  };
  const std::vector<Case> cases = {
      {".config/Code/User/mcp.json", R"({"servers": []})", "servers is not an object", {}},
      {".config/Code/User/mcp.json", R"({"inputs": []})", "no servers field", {}},
      // The common notation where the client names the member otherwise.
      {".config/Code/User/mcp.json", R"({"mcpServers": {"a": {"command": "x"}}})", "", {"a"}},
      {".config/Code/User/mcp.json", R"({"servers": {}} x)", "unexpected content after top-level object", {}},
      {".config/Code/User/mcp.json", "// note\n{\"servers\": {\"a\": {\"command\": \"x\",},},}", "", {"a"}},
      // Comments only where the client allows them.
      {".gemini/settings.json", "// note\n{\"mcpServers\": {}}", "expected top-level object", {}},
      {".config/zed/settings.json", "{\"context_servers\": {/* none */}}", "", {}},
      {".config/zed/settings.json", "{\"context_servers\": {\"a\": {\"command\": \"x//y /*\"}}} // end", "", {"a"}},
      {".config/zed/settings.json",
       "{\"context_servers\": {}} /* open",
       "unexpected content after top-level object",
       {}},
      {".config/zed/settings.json", "{\"context_servers\": [1,]}", "context_servers is not an object", {}},
      // Entries the client could not use either are passed over, not refused.
      {".cursor/mcp.json",
       R"({"mcpServers": {"a": {"command": 7}, "b": "x", "c": {"env": {}}, "d": {"command": "ok", "extra": [1]}}})",
       "",
       {"d"}},
      // The plain format stays strict.
      {"notes/mcp.json",
       R"({"mcpServers": {"a": {"command": "x", "type": "stdio"}}})",
       "unknown field 'type' in server 'a'",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where + " " + c.text);
    const std::string path = home_ + "/" + c.where;
    writeAll(path, c.text);
    auto entries = ReadClientFile(path);
    if (!c.error.empty()) {
      ASSERT_FALSE(entries);
      EXPECT_EQ(entries.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(entries) << entries.error().Message();
    EXPECT_EQ(namesOf(*entries), c.servers);
  }
}

TEST_F(ClientFileTest, RewrittenEntryFollowsTheFilesLayout) {
  struct Case {
    std::string where;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // One line stays one line; the client's own members keep their place.
      {".cursor/mcp.json", R"({"mcpServers": {"a": {"disabled": false, "command": "x", "args": ["1"], "t": 1}}})",
       R"({"mcpServers": {"a": {"disabled": false, "command": "k", "args": ["g"], "t": 1}}})"},
      // VS Code wants its type on every entry; CR LF line ends are kept.
      {".config/Code/User/mcp.json",
       "{\r\n  \"servers\": {\r\n    \"a\": {\r\n      \"command\": \"x\"\r\n    }\r\n  }\r\n}",
       "{\r\n  \"servers\": {\r\n    \"a\": {\r\n      \"type\": \"stdio\",\r\n      \"command\": \"k\",\r\n      "
       "\"args\": "
       "[\"g\"]\r\n    }\r\n  }\r\n}"},
  };
  MCPServer server;
  server.Command = "k";
  server.Args = {"g"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const std::string path = home_ + "/" + c.where;
    writeAll(path, c.text);
    ASSERT_TRUE(PutClientEntry(path, "a", server));
    EXPECT_EQ(readAll(path), c.expected);
  }
}

}  // namespace
}  // namespace kes
