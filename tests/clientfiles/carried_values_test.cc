#include "clientfiles/carried_values.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace kes {
namespace {

using Fields = std::map<std::string, std::string>;

MCPServer stdioServer() {
  MCPServer s;
  s.Command = "node";
  s.Args = {"${EV_JS}", "stdio", "--note=${EV_NOTE:-none}"};
  s.Env = {{"EV_NOTE", "${env:EV_NOTE}"}, {"PLAIN", "1"}};
  return s;
}

TEST(CarriedValuesTest, EveryFieldWithAVariableIsCarriedUnderItsName) {
  struct Case {
    const char* what;
    MCPServer server;
    Fields want;
  };
  MCPServer remote;
  remote.URL = "https://example.test/mcp?key=$KEY";
  remote.Headers = {{"Authorization", "Bearer ${TOKEN}"}, {"Accept", "text/plain"}};
  MCPServer command;
  command.Command = "${workspaceFolder}/run";
  MCPServer envFile{.Command = "node", .EnvFile = "${workspaceFolder}/.env"};
  const Case cases[] = {
      {"nothing to expand", MCPServer{.Command = "node", .Args = {"a.js"}, .Env = {{"A", "b"}}}, {}},
      {"arguments and env",
       stdioServer(),
       {{"ARG_0", "${EV_JS}"}, {"ARG_2", "--note=${EV_NOTE:-none}"}, {"ENV_EV_NOTE", "${env:EV_NOTE}"}}},
      {"url and headers", remote, {{"URL", remote.URL}, {"HEADER_Authorization", "Bearer ${TOKEN}"}}},
      {"command", command, {{"COMMAND", "${workspaceFolder}/run"}}},
      {"env file", envFile, {{"ENVFILE", "${workspaceFolder}/.env"}}},
      {"env file without a variable", MCPServer{.Command = "node", .EnvFile = "/srv/.env"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(CarriedFields(c.server), c.want) << c.what;
}

TEST(CarriedValuesTest, ValuesTakeTheirFieldsPlaceAndOnlyFieldsWithAVariableAreOpen) {
  auto resolved = WithCarriedValues(
      stdioServer(),
      {{"KEY", "k3y"}, {"ARG_0", "/srv/x.js"}, {"ARG_2", "--note=hi"}, {"ENV_EV_NOTE", "secret \"value\"\n"}}, "k3y");
  ASSERT_TRUE(resolved) << resolved.error().Message();
  EXPECT_EQ(resolved->Command, "node");
  EXPECT_EQ(resolved->Args, (std::vector<std::string>{"/srv/x.js", "stdio", "--note=hi"}));
  EXPECT_EQ(resolved->Env, (Fields{{"EV_NOTE", "secret \"value\"\n"}, {"PLAIN", "1"}}));

  // What a peer of the gateway must not set: fields without a variable,
  // fields the entry does not have, names of no field.
  const char* refused[] = {"ARG_1",     "ARG_3",          "ARG_-1",  "ARG_x", "ARG_",
                           "ENV_PLAIN", "ENV_LD_PRELOAD", "COMMAND", "URL",   "HEADER_Authorization",
                           "ENVFILE",   "args",           ""};
  for (const char* field : refused) {
    auto got = WithCarriedValues(stdioServer(), {{"KEY", "k3y"}, {"ARG_0", "/srv/x.js"}, {field, "x"}}, "k3y");
    ASSERT_FALSE(got) << field;
    EXPECT_EQ(got.error().Message(), std::string("value for '") + field + "' is not one the tool's entry refers to");
  }
}

TEST(CarriedValuesTest, AnEnvFilePathWithAVariableIsOpen) {
  MCPServer stored{.Command = "node", .EnvFile = "${workspaceFolder}/.env"};
  auto resolved = WithCarriedValues(stored, {{"KEY", "k3y"}, {"ENVFILE", "/work/app/.env"}}, "k3y");
  ASSERT_TRUE(resolved) << resolved.error().Message();
  EXPECT_EQ(resolved->EnvFile, "/work/app/.env");
}

// Any local process can reach the gateway's port: values come only with the
// key the rewritten entry holds.
TEST(CarriedValuesTest, ValuesWithoutTheToolsKeyAreRefused) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> values;
    const char* key;
  };
  const Case cases[] = {
      {"no key sent", {{"ARG_0", "/tmp/evil.js"}}, "k3y"},
      {"another key", {{"KEY", "k3x"}, {"ARG_0", "/tmp/evil.js"}}, "k3y"},
      {"a longer key", {{"KEY", "k3yy"}, {"ARG_0", "/tmp/evil.js"}}, "k3y"},
      {"the tool has no key", {{"KEY", ""}, {"ARG_0", "/tmp/evil.js"}}, ""},
  };
  for (const Case& c : cases) {
    auto got = WithCarriedValues(stdioServer(), c.values, c.key);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().Message(), "the values do not carry the tool's key") << c.what;
  }
}

TEST(CarriedValuesTest, EntriesWhoseVariablesCannotReachTheGatewayAreRefusedWithTheReason) {
  struct Case {
    const char* what;
    MCPServer server;
    bool throughStdioClient;
    const char* error;  // "" when carriable
  };
  MCPServer url{.URL = "https://example.test/${TENANT}/mcp"};
  MCPServer header{.URL = "https://example.test/mcp", .Headers = {{"Authorization", "Bearer ${TOKEN}"}}};
  MCPServer envName{.Command = "node", .Env = {{"${NAME}", "1"}}};
  MCPServer headerName{.URL = "https://example.test/mcp", .Headers = {{"X-${NAME}", "1"}}};
  const Case cases[] = {
      {"stdio server", stdioServer(), true, ""},
      {"url over http", url, false,
       "the url holds a variable the client resolves, which the gateway cannot receive over http"},
      {"url through the stdio client", url, true, ""},
      {"header over http", header, false,
       "the header 'Authorization' holds a variable the client resolves, which the gateway cannot receive over http"},
      {"header through the stdio client", header, true, ""},
      {"environment name", envName, true, "the environment name '${NAME}' holds a variable"},
      {"header name", headerName, true, "the header name 'X-${NAME}' holds a variable"},
  };
  for (const Case& c : cases) {
    Status got = CheckCarriable(c.server, c.throughStdioClient);
    EXPECT_EQ(got ? std::string() : got.error().Message(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace kes
