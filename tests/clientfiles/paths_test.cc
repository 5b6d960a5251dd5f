#include "clientfiles/paths.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kes
