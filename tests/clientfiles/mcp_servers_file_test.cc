#include "clientfiles/mcp_servers_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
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
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string fixture(const std::string& name) {
  return readAll(std::string(KES_SOURCE_DIR) + "/tests/fixtures/clientfiles/" + name);
}

MCPServer stdioServer(std::string command, std::vector<std::string> args = {},
                      std::map<std::string, std::string> env = {}) {
  MCPServer s;
  s.Command = std::move(command);
  s.Args = std::move(args);
  s.Env = std::move(env);
  return s;
}

MCPServer remoteServer(std::string url) {
  MCPServer s;
  s.URL = std::move(url);
  return s;
}

void expectSameServer(const MCPServer& got, const MCPServer& want) {
  EXPECT_EQ(got.URL, want.URL);
  EXPECT_EQ(got.Command, want.Command);
  EXPECT_EQ(got.Args, want.Args);
  EXPECT_EQ(got.Env, want.Env);
  EXPECT_EQ(got.Headers, want.Headers);
}

std::vector<std::string> names(const std::vector<OrderedMCPServer>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(s.Name);
  return out;
}

// ---------------------------------------------------------------- reading

TEST(ParseMCPServersText, RefusesEveryMalformedShape) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string deep = R"({"mcpServers": {"a": {"args": )" + std::string(300, '[');
  const Case cases[] = {
      {"", "expected top-level object"},
      {"  \n\t", "expected top-level object"},
      {"[]", "expected top-level object"},
      {"nonsense", "expected top-level object"},
      {"// settings\n{\"mcpServers\": {}}", "expected top-level object"},
      {std::string("\0{\"mcpServers\": {}}", 19), "expected top-level object"},
      {"{}", "no mcpServers field"},
      {"{", "no mcpServers field"},
      {R"({"other": 1})", "unknown top-level field 'other'"},
      {R"({"mcpServers": {}, "other": 1})", "unknown top-level field 'other'"},
      {R"({"other": 1, "mcpServers": {}})", "unknown top-level field 'other'"},
      {R"({"MCPSERVERS": {}})", "unknown top-level field 'MCPSERVERS'"},
      {R"({"mcpServers": {}, "mcpServers": {}})", "only one mcpServers allowed"},
      {R"({"mcpServers": []})", "mcpServers is not an object"},
      {R"({"mcpServers": null})", "mcpServers is not an object"},
      {R"({"mcpServers": "x"})", "mcpServers is not an object"},
      {R"({"mcpServers" {}})", "mcpServers is not an object"},
      {R"({"mcpServers":)", "mcpServers is not an object"},
      {R"({1: 2})", "expected string key"},
      {R"({"mcpServers": {}, })", "expected string key"},
      {R"({"mcpServers": {1: {}}})", "expected string key in mcpServers"},
      {R"({"mcpServers": {"a": {"command": "x"}, }})", "expected string key in mcpServers"},
      {R"({"mcpServers": {"a": "x"}})", "cannot decode string into server object"},
      {R"({"mcpServers": {"a": [1]}})", "cannot decode array into server object"},
      {R"({"mcpServers": {"a": null}})", "cannot decode null into server object"},
      {R"({"mcpServers": {"a": {"command": "x",}}})",
       "invalid json: invalid character '}' looking for beginning of object key string at offset 37"},
      {R"({"mcpServers": {"a": {"command": "x"})", "invalid json: unexpected end of input"},
      {R"({"mcpServers": {"a" {}}})", "invalid json: invalid character '{' after object key at offset 20"},
      {R"({"mcpServers": {"a": {"command": "x"} "b": {}}})",
       "invalid json: invalid character '\"' after object key:value pair at offset 38"},
      {R"({"mcpServers": {"a": {"command": tru}}})", "invalid json: invalid character '}' in literal at offset 36"},
      {R"({"mcpServers": {"a": {"command": "x", "args": [01]}}})",
       "invalid json: invalid character '1' after array element at offset 48"},
      {"{\"mcpServers\": {\"a\": {\"command\": \"x\ty\"}}}",
       "invalid json: invalid character '\\x09' in string literal at offset 35"},
      {"{\"mcpServers\": {\"a\xff\": {\"command\": \"x\"}}}", "invalid json: invalid UTF-8 in string at offset 18"},
      {R"({"mcpServers": {"a": {"command": "\q"}}})",
       "invalid json: invalid character 'q' in string escape at offset 35"},
      {R"({"mcpServers": {"a": {"command": "\u12g4"}}})",
       "invalid json: invalid character 'g' in \\u escape at offset 38"},
      {deep, "invalid json: nesting too deep at offset " + std::to_string(deep.find('[') + 256)},
      {R"({"mcpServers": {})", "invalid json: unexpected end of input"},
      {R"({"mcpServers": {}])", "invalid json: invalid character ']' after object key:value pair at offset 17"},
      {R"({"mcpServers": {}} "x": 1)", "unexpected content after top-level object"},
      {R"({"mcpServers": {"a": {"command": "x", "headers": {"A": "b"}}}})", "unknown field 'headers' in server 'a'"},
      {R"({"mcpServers": {"srv": {"type": "stdio", "command": "x"}}})", "unknown field 'type' in server 'srv'"},
      {R"({"mcpServers": {"a": {"command": 1}}})", "invalid MCPServer for 'a': 'command' must be a string, got number"},
      {R"({"mcpServers": {"a": {"url": true}}})", "invalid MCPServer for 'a': 'url' must be a string, got bool"},
      {R"({"mcpServers": {"a": {"command": "x", "args": "y"}}})",
       "invalid MCPServer for 'a': 'args' must be an array of strings, got string"},
      {R"({"mcpServers": {"a": {"command": "x", "args": ["y", 2]}}})",
       "invalid MCPServer for 'a': 'args' must be an array of strings, got number element"},
      {R"({"mcpServers": {"a": {"command": "x", "args": [null]}}})",
       "invalid MCPServer for 'a': 'args' must be an array of strings, got null element"},
      {R"({"mcpServers": {"a": {"command": "x", "env": []}}})",
       "invalid MCPServer for 'a': 'env' must be an object of strings, got array"},
      {R"({"mcpServers": {"a": {"command": "x", "env": {"K": {}}}}})",
       "invalid MCPServer for 'a': 'env' must be an object of strings, got object value"},
      {R"({"mcpServers": {"a": {"url": 1, "command": 2}}})",
       "invalid MCPServer for 'a': 'url' must be a string, got number"},
      {R"({"mcpServers": {"ok": {"command": "x"}, "bad": {"env": {"K": "V"}}}})",
       "invalid MCP configuration for 'bad'"},
      {R"({"mcpServers": {"a": {}}})", "invalid MCP configuration for 'a'"},
      {R"({"mcpServers": {"a": {"command": ""}}})", "invalid MCP configuration for 'a'"},
      {R"({"mcpServers": {"a": {"command": "x", "url": "http://h"}}})", "invalid MCP configuration for 'a'"},
      {R"({"mcpServers": {"a": {"url": "http://h", "args": ["x"]}}})", "invalid MCP configuration for 'a'"},
      {R"({"mcpServers": {"a": {"url": null, "command": null}}})", "invalid MCP configuration for 'a'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseMCPServersText(c.text);
    ASSERT_FALSE(got) << "parsed " << got->size() << " servers";
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(ParseMCPServersText, AcceptsTheKnownForms) {
  struct Case {
    std::string text;
    std::vector<OrderedMCPServer> want;
  };
  const Case cases[] = {
      {R"({"mcpServers": {}})", {}},
      {" \r\n{ \"mcpServers\" :\t{ } }\n\n", {}},
      {R"({"mcpServers": {"a": {"command": "run", "args": ["x", ""], "env": {"K": "V", "K": "W"}}}})",
       {{"a", stdioServer("run", {"x", ""}, {{"K", "W"}})}}},
      {R"({"mcpServers": {"r": {"url": "http://h/mcp", "args": [], "env": {"K": "V"}}}})",
       {{"r",
         [] {
           MCPServer s = remoteServer("http://h/mcp");
           s.Env = {{"K", "V"}};
           return s;
         }()}}},
      {R"({"mcpServers": {"a": {"command": "x", "url": null, "args": null, "env": null}}})", {{"a", stdioServer("x")}}},
      {R"({"mcpServers": {"a": {"command": "x", "url": ""}}})", {{"a", stdioServer("x")}}},
      {R"({"mcpServers": {"d": {"command": "1"}, "e": {"url": "u"}, "d": {"command": "2"}}})",
       {{"d", stdioServer("1")}, {"e", remoteServer("u")}, {"d", stdioServer("2")}}},
      {R"({"mcpServers": {"q\"\\\/\b\f\n\r\t": {"command": "\ud83d\ude00\u00e9\ud800x"}}})",
       {{"q\"\\/\b\f\n\r\t", stdioServer("\xF0\x9F\x98\x80\xC3\xA9\xEF\xBF\xBDx")}}},
      {R"({"mcpServers": {"a": {"command": "x", "args": ["-1.5e+3", "null"]}}})",
       {{"a", stdioServer("x", {"-1.5e+3", "null"})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseMCPServersText(c.text);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(names(*got), names(c.want));
    for (size_t i = 0; i < got->size(); ++i) expectSameServer((*got)[i].Server, c.want[i].Server);
  }
}

TEST(DecodeStrictMCPServer, DecodesInFieldOrderAndStopsAtFirstFailure) {
  MCPServer server;
  ASSERT_TRUE(decodeStrictMCPServer({{"url", R"("u")"}, {"args", R"(["a"])"}, {"env", R"({"K":"V"})"}}, server));
  EXPECT_EQ(server.URL, "u");
  EXPECT_EQ(server.Args, std::vector<std::string>{"a"});
  EXPECT_EQ(server.Env, (std::map<std::string, std::string>{{"K", "V"}}));

  MCPServer failing;
  auto st = decodeStrictMCPServer({{"env", "1"}, {"command", "2"}, {"url", R"("u")"}}, failing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "'command' must be a string, got number");
}

// ---------------------------------------------------------------- writing

TEST(FormatMCPServersConfig, WritesTheFixedLayout) {
  EXPECT_EQ(FormatMCPServersConfig({}), "{\n  \"mcpServers\": {\n  }\n}\n");

  MCPServer with_headers = remoteServer("https://h/sse");
  with_headers.Headers = {{"Authorization", "Bearer secret"}};
  const std::string got = FormatMCPServersConfig({
      {"server", stdioServer("run", {"a", "b"}, {{"K", "V"}})},
      {"empty", MCPServer{}},
      {"remote", with_headers},
  });
  EXPECT_EQ(got,
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"server\": {\n"
            "      \"args\": [\n"
            "        \"a\",\n"
            "        \"b\"\n"
            "      ],\n"
            "      \"command\": \"run\",\n"
            "      \"env\": {\n"
            "        \"K\": \"V\"\n"
            "      }\n"
            "    },\n"
            "    \"empty\": {},\n"
            "    \"remote\": {\n"
            "      \"url\": \"https://h/sse\"\n"
            "    }\n"
            "  }\n"
            "}\n");
}

TEST(FormatMCPServersConfig, EscapesAndOrdersValues) {
  MCPServer s =
      stdioServer("a<b>&c", {"\xE2\x80\xA8|\xE2\x80\xA9", "caf\xC3\xA9"}, {{"b", "2"}, {"B", "1"}, {"a", ""}});
  s.URL = "";
  const std::string got = FormatMCPServersConfig({{"na\"me\\", s}});
  EXPECT_EQ(got,
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"na\\\"me\\\\\": {\n"
            "      \"args\": [\n"
            "        \"\\u2028|\\u2029\",\n"
            "        \"caf\xC3\xA9\"\n"
            "      ],\n"
            "      \"command\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "      \"env\": {\n"
            "        \"B\": \"1\",\n"
            "        \"a\": \"\",\n"
            "        \"b\": \"2\"\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}\n");
  auto back = ParseMCPServersText(got);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].Name, "na\"me\\");
  expectSameServer((*back)[0].Server, s);
}

TEST(FormatMCPServersConfig, ReadingAndWritingBackNormalises) {
  auto parsed = ParseMCPServersText(fixture("messy.json"));
  ASSERT_TRUE(parsed) << parsed.error().Message();
  const std::string written = FormatMCPServersConfig(*parsed);
  EXPECT_EQ(written, fixture("messy.expected.json"));
  // The normal form is a fixed point.
  auto again = ParseMCPServersText(written);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(FormatMCPServersConfig(*again), written);
}

// ---------------------------------------------------------------- files

class MCPServersFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kes-clientfiles-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
};

TEST_F(MCPServersFileTest, ParseReportsOpenFailures) {
  auto missing = ParseMCPServersConfig(path("missing.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + path("missing.json") + ": no such file or directory");

  fs::create_directory(path("folder"));
  auto folder = ParseMCPServersConfig(path("folder"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(), "read " + path("folder") + ": is a directory");

  writeAll(path("crlf.json"), fixture("empty_crlf.json"));
  auto crlf = ParseMCPServersConfig(path("crlf.json"));
  ASSERT_TRUE(crlf) << crlf.error().Message();
  EXPECT_TRUE(crlf->empty());
}

TEST_F(MCPServersFileTest, AddUpdateRemoveKeepOrder) {
  const std::string file = path("claude.json");
  writeAll(file, R"({"mcpServers": {"one": {"command": "a"}, "two": {"url": "http://h"}}})");

  MCPServer added = stdioServer("/usr/local/bin/kestrune", {"localhost:11211", "kestrune-three-abcde"});
  added.Headers = {{"X-Key", "never written"}};
  ASSERT_TRUE(AddServerToConfig(file, "three", added));
  ASSERT_TRUE(UpdateServerInConfig(file, "one", remoteServer("http://localhost:11211/kestrune-one-qwert/mcp")));
  ASSERT_TRUE(UpdateServerInConfig(file, "four", stdioServer("d")));
  auto removed = RemoveServerFromConfig(file, "two");
  ASSERT_TRUE(removed) << removed.error().Message();
  expectSameServer(*removed, remoteServer("http://h"));

  EXPECT_EQ(readAll(file),
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"one\": {\n"
            "      \"url\": \"http://localhost:11211/kestrune-one-qwert/mcp\"\n"
            "    },\n"
            "    \"three\": {\n"
            "      \"args\": [\n"
            "        \"localhost:11211\",\n"
            "        \"kestrune-three-abcde\"\n"
            "      ],\n"
            "      \"command\": \"/usr/local/bin/kestrune\"\n"
            "    },\n"
            "    \"four\": {\n"
            "      \"command\": \"d\"\n"
            "    }\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"claude.json"});
}

TEST_F(MCPServersFileTest, DuplicateNamesUpdateFirstAndRemoveAll) {
  const std::string file = path("dup.json");
  writeAll(file, R"({"mcpServers": {"d": {"command": "1"}, "x": {"command": "x"}, "d": {"command": "2"}}})");

  ASSERT_TRUE(UpdateServerInConfig(file, "d", stdioServer("new")));
  auto after_update = ParseMCPServersConfig(file);
  ASSERT_TRUE(after_update);
  ASSERT_EQ(names(*after_update), (std::vector<std::string>{"d", "x", "d"}));
  EXPECT_EQ((*after_update)[0].Server.Command, "new");
  EXPECT_EQ((*after_update)[2].Server.Command, "2");

  auto removed = RemoveServerFromConfig(file, "d");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Command, "2");
  auto after_remove = ParseMCPServersConfig(file);
  ASSERT_TRUE(after_remove);
  EXPECT_EQ(names(*after_remove), std::vector<std::string>{"x"});
}

TEST_F(MCPServersFileTest, RefusedEditsLeaveTheFileAlone) {
  struct Case {
    std::string name;
    std::string contents;
    std::string want_add;     // adding "srv"
    std::string want_update;  // updating "srv"
    std::string want_remove;  // removing "srv"
  };
  const std::string parse = "failed to parse config: ";
  const Case cases[] = {
      {"other top-level settings", R"({"theme": "dark", "mcpServers": {}})", parse + "unknown top-level field 'theme'",
       parse + "unknown top-level field 'theme'", parse + "unknown top-level field 'theme'"},
      {"comment", "// mine\n{\"mcpServers\": {}}", parse + "expected top-level object",
       parse + "expected top-level object", parse + "expected top-level object"},
      {"headers field", R"({"mcpServers": {"srv": {"url": "http://h", "headers": {"A": "secret"}}}})",
       parse + "unknown field 'headers' in server 'srv'", parse + "unknown field 'headers' in server 'srv'",
       parse + "unknown field 'headers' in server 'srv'"},
      {"truncated", R"({"mcpServers": {"srv": {"command": "x"})", parse + "invalid json: unexpected end of input",
       parse + "invalid json: unexpected end of input", parse + "invalid json: unexpected end of input"},
      {"trailing content", R"({"mcpServers": {}}{"more": 1})", parse + "unexpected content after top-level object",
       parse + "unexpected content after top-level object", parse + "unexpected content after top-level object"},
      {"existing and absent names", R"({"mcpServers": {"srv": {"command": "x"}}})",
       "server 'srv' already exists in config", "", ""},
      {"absent name", R"({"mcpServers": {"other": {"command": "x"}}})", "", "", "server 'srv' not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path("client.json");
    auto check = [&](const std::string& op, const Status& st, const std::string& want) {
      SCOPED_TRACE(op);
      if (want.empty()) return;
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), want);
      EXPECT_EQ(readAll(file), c.contents);
    };
    writeAll(file, c.contents);
    check("add", AddServerToConfig(file, "srv", stdioServer("new")), c.want_add);
    writeAll(file, c.contents);
    check("update", UpdateServerInConfig(file, "srv", stdioServer("new")), c.want_update);
    writeAll(file, c.contents);
    auto removed = RemoveServerFromConfig(file, "srv");
    check("remove", removed ? Status() : Status(std::unexpected(removed.error())), c.want_remove);
    EXPECT_EQ(entries(), std::vector<std::string>{"client.json"});
  }
}

TEST_F(MCPServersFileTest, WriteFailuresAreReported) {
  // A name at the length limit leaves no room for the temporary file next to
  // it, so the write fails after a successful parse, whoever we run as.
  const std::string file = path(std::string(255, 'c'));
  const std::string contents = R"({"mcpServers": {"srv": {"command": "x"}}})";
  writeAll(file, contents);
  const std::string cause = "create temporary file in " + dir_ + ": file name too long";

  auto added = AddServerToConfig(file, "new", stdioServer("y"));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().Message(), cause);
  auto updated = UpdateServerInConfig(file, "srv", stdioServer("y"));
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().Message(), cause);
  auto removed = RemoveServerFromConfig(file, "srv");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Message(), "failed to write config: " + cause);
  EXPECT_EQ(readAll(file), contents);
}

TEST_F(MCPServersFileTest, WriteCreatesAndFollowsLinks) {
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(WriteMCPServersConfigOrdered(path("new.json"), {}));
  ::umask(old_mask);
  struct stat st;
  ASSERT_EQ(::stat(path("new.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(readAll(path("new.json")), "{\n  \"mcpServers\": {\n  }\n}\n");

  ASSERT_EQ(::symlink("new.json", path("link.json").c_str()), 0);
  ASSERT_TRUE(AddServerToConfig(path("link.json"), "a", stdioServer("x")));
  EXPECT_TRUE(fs::is_symlink(path("link.json")));
  auto parsed = ParseMCPServersConfig(path("new.json"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(names(*parsed), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace kes
