#include "base/strings.h"

#include <gtest/gtest.h>

namespace kes {
namespace {

TEST(StringsTest, SplitKeepsEmptyPiecesAndFieldsDropsThem) {
  EXPECT_EQ(Split("/a//b/", "/"), (std::vector<std::string_view>{"", "a", "", "b", ""}));
  EXPECT_EQ(Split("", "/"), (std::vector<std::string_view>{""}));
  EXPECT_EQ(Fields("  GET \t/x  HTTP/1.1\r"), (std::vector<std::string_view>{"GET", "/x", "HTTP/1.1"}));
  EXPECT_TRUE(Fields(" \t ").empty());
}

TEST(StringsTest, CaseInsensitiveHelpers) {
  EXPECT_TRUE(EqualsIgnoreCase("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(EqualsIgnoreCase("abc", "abcd"));
  EXPECT_TRUE(StartsWithIgnoreCase("MCP-Session-Id: x", "mcp-session-id: "));
  EXPECT_FALSE(StartsWithIgnoreCase("mcp", "mcp-session-id"));
  EXPECT_EQ(ToLower("HeLLo-1"), "hello-1");
  EXPECT_EQ(TrimSpace(" \t x y \r\n"), "x y");
}

}  // namespace
}  // namespace kes
