#include "clientfiles/env_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace kes {
namespace {

using Vars = std::map<std::string, std::string>;

// VS Code's reading of a server's envFile, line by line.
TEST(EnvFileTest, ReadsTheFileAsVSCodeDoes) {
  struct Case {
    const char* what;
    std::string text;
    Vars want;
  };
  const Case cases[] = {
      {"plain lines", "A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
      {"comments, blank lines and white space", "# note\n\n  A = 1  \n\t# B=2\n", {{"A", "1"}}},
      {"an export prefix", "export A=1\n", {{"A", "1"}}},
      {"a colon as the separator", "A: 1\n", {{"A", "1"}}},
      {"a comment after the value", "A=1 # why\n", {{"A", "1"}}},
      {"quotes keep what is inside", "A=\"x # y\"\nB='z=w'\nC=`q`\n", {{"A", "x # y"}, {"B", "z=w"}, {"C", "q"}}},
      {"double quotes turn \\n and \\r into line breaks",
       "A=\"a\\nb\\rc\"\nB='a\\nb'\n",
       {{"A", "a\nb\rc"}, {"B", "a\\nb"}}},
      {"a separator inside quotes is no separator", "\"A=B\"=1\n", {{"\"A=B\"", "1"}}},
      {"windows and old mac line breaks", "A=1\r\nB=2\rC=3", {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"a line without a separator, or without a name, is passed over", "JUST\n=1\nA=1\n", {{"A", "1"}}},
      {"the last of two wins", "A=1\nA=2\n", {{"A", "2"}}},
      {"an empty value", "A=\n", {{"A", ""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseEnvFile(c.text), c.want) << c.what;
}

TEST(EnvFileTest, AFileThatCannotBeReadSaysSo) {
  const std::string dir = ::testing::TempDir() + "kes-env-file-test";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/.env") << "A=1\n";
  auto read = ReadEnvFile(dir + "/.env");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, (Vars{{"A", "1"}}));
  auto missing = ReadEnvFile(dir + "/missing.env");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("failed to read the env file")) << missing.error().Message();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kes
