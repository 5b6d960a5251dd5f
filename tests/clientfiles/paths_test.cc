#include "clientfiles/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kes {
namespace {

TEST(ExpandPath, ReplacesOnlyALeadingTildeSlash) {
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"~/", "/home/tester"},
      {"~/.cursor/mcp.json", "/home/tester/.cursor/mcp.json"},
      {"~//Library///Application Support/Claude//", "/home/tester/Library/Application Support/Claude"},
      {"~/a/./b/../c", "/home/tester/a/c"},
      {"~/../../..", "/"},
      {"~", "~"},
      {"~user/x", "~user/x"},
      {"/abs/~/x", "/abs/~/x"},
      {"relative//x", "relative//x"},
      {"", ""},
  };
  SetHomeDirForTesting("/home/tester/");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ExpandPath(c.path), c.want);
    EXPECT_EQ(ExpandPathWithHome(c.path, "/home/tester"), c.want);
  }
  SetHomeDirForTesting(std::nullopt);
}

TEST(ExpandPath, UnknownHomeLeavesPathsAlone) {
  SetHomeDirForTesting("");
  EXPECT_EQ(HomeDir(), "");
  EXPECT_EQ(ExpandPath("~/x"), "~/x");
  SetHomeDirForTesting(std::nullopt);
  EXPECT_EQ(ExpandPathWithHome("~/x", ""), "~/x");
}

TEST(FileIdentity, EverySpellingOfOneFileIsOneText) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/kes-identity-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  fs::create_directories(home + "/.cursor");
  std::ofstream(home + "/.cursor/mcp.json") << "{}";
  fs::create_directory_symlink(home + "/.cursor", home + "/folder-link");
  fs::create_symlink(home + "/.cursor/mcp.json", home + "/file-link.json");
  const std::string want = fs::canonical(home).string() + "/.cursor/mcp.json";
  for (const std::string& path :
       {std::string("~/.cursor/mcp.json"), home + "/.cursor/mcp.json", std::string("~//.cursor/./mcp.json"),
        std::string("~/folder-link/mcp.json"), std::string("~/file-link.json"), home + "/x/../.cursor/mcp.json"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(FileIdentity(path, home), want);
  }
  // A file not there yet: its folder is resolved, the rest kept.
  EXPECT_EQ(FileIdentity("~/folder-link/new/x.json", home), fs::canonical(home).string() + "/.cursor/new/x.json");
  EXPECT_EQ(FileIdentity("relative/./x", home), "relative/x");
  EXPECT_NE(FileIdentity("~/.cursor/MCP.json", home), want);
  fs::remove_all(home);
}

}  // namespace
}  // namespace kes
