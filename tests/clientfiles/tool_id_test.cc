#include "clientfiles/tool_id.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace kes {
namespace {

RandomBits seeded(unsigned seed) {
  auto rng = std::make_shared<std::mt19937>(seed);
  return [rng] { return static_cast<std::uint32_t>((*rng)()); };
}

bool allLetters(std::string_view s) {
  for (char c : s)
    if (c < 'a' || c > 'z') return false;
  return true;
}

TEST(GenerateUUIDTest, LengthsAndAlphabet) {
  for (int n : {0, 1, 5, 64}) {
    SCOPED_TRACE(n);
    const std::string got = GenerateUUID(n);
    EXPECT_EQ(got.size(), static_cast<size_t>(n));
    EXPECT_TRUE(allLetters(got)) << got;
  }
  EXPECT_EQ(GenerateUUID(-3), "");
}

TEST(GenerateUUIDTest, EveryLetterDrawnEvenly) {
  const RandomBits bits = seeded(7);
  std::array<int, 26> counts{};
  const std::string letters = GenerateUUID(26 * 1000, bits);
  ASSERT_TRUE(allLetters(letters));
  for (char c : letters) ++counts[static_cast<size_t>(c - 'a')];
  for (size_t i = 0; i < counts.size(); ++i) {
    SCOPED_TRACE(static_cast<char>('a' + i));
    EXPECT_GT(counts[i], 800);
    EXPECT_LT(counts[i], 1200);
  }
}

TEST(GenerateUUIDTest, InjectedSourceIsRepeatable) {
  EXPECT_EQ(GenerateUUID(12, seeded(42)), GenerateUUID(12, seeded(42)));
}

TEST(GenerateToolIdTest, Shapes) {
  struct Case {
    std::string name, prefix;
  };
  const Case cases[] = {
      {"files", "kestrune-files-"},
      {"my files", "kestrune-myfiles-"},
      {"My Server\tOne", "kestrune-MyServerOne-"},
      {" \t\r\n\f", "kestrune--"},
      {"", "kestrune--"},
      {"a  \n\n b-C_d.e", "kestrune-ab-C_d.e-"},
      // Only the five ASCII blanks are taken out; a vertical tab stays.
      {"x\vy", "kestrune-x\vy-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = GenerateToolId(c.name);
    ASSERT_EQ(id.size(), c.prefix.size() + 5) << id;
    EXPECT_TRUE(id.starts_with(c.prefix)) << id;
    EXPECT_TRUE(allLetters(id.substr(c.prefix.size()))) << id;
  }
}

TEST(GenerateToolIdTest, DrawsAgainWhileTaken) {
  std::vector<std::string> asked;
  const auto takenFirst = [&](std::string_view id) {
    asked.emplace_back(id);
    return asked.size() == 1;
  };
  const std::string id = GenerateToolId("files", takenFirst, seeded(3));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(id, asked[1]);
  EXPECT_NE(id, asked[0]);
  EXPECT_TRUE(id.starts_with("kestrune-files-"));
}

TEST(GenerateToolIdTest, GivesUpWhenEverythingIsTaken) {
  int calls = 0;
  const std::string id = GenerateToolId("files", [&](std::string_view) { return ++calls, true; }, seeded(5));
  EXPECT_GT(calls, 1);
  EXPECT_LE(calls, 64);
  EXPECT_TRUE(id.starts_with("kestrune-files-")) << id;
  EXPECT_EQ(id.size(), std::string("kestrune-files-").size() + 5);
}

}  // namespace
}  // namespace kes
