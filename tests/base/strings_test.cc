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

TEST(StringsTest, Utf8EncodingAndValidation) {
  std::string out;
  for (std::uint32_t cp : {0x41u, 0xE9u, 0x20ACu, 0x1F600u}) AppendUtf8(out, cp);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  struct Case {
    std::string bytes;
    size_t want;
  };
  const std::vector<Case> cases = {
      {"A", 1},        {"\xC3\xA9", 2},     {"\xE2\x82\xAC", 3}, {"\xF0\x9F\x98\x80", 4}, {"\xC3", 0},
      {"\xC0\x80", 0}, {"\xE0\x80\x80", 0}, {"\xED\xA0\x80", 0}, {"\xF4\x90\x80\x80", 0}, {"\xFF", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(Utf8SequenceLength(c.bytes, 0), c.want);
    // A whole text agrees with the sequence reader, the sequence at either
    // end of a long run of ASCII, in its middle, or alone.
    const std::string run(100, 'a');
    const bool valid = c.want == c.bytes.size();
    for (const std::string& text : {c.bytes, run + c.bytes, c.bytes + run, run + c.bytes + run}) {
      EXPECT_EQ(IsValidUtf8(text), valid) << text.size();
    }
  }
  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_TRUE(IsValidUtf8(std::string(10000, 'a') + out));
}

}  // namespace
}  // namespace kes
