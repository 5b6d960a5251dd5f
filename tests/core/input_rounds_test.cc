#include "core/input_rounds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kes {
namespace {

TEST(InputRequiredOfTest, Cases) {
  struct Case {
    const char* result;
    bool round;
    std::string state;
    std::vector<std::string> requests;  // as EncodeJSONRPC writes them
  };
  const Case cases[] = {
      {R"({"content":[]})", false, "", {}},
      {R"({"resultType":"complete","content":[{"type":"text","text":"input_required"}]})", false, "", {}},
      {R"({"resultType":"input_required","requestState":"s1"})", true, "s1", {}},
      {R"({"resultType":"input_required","inputRequests":{"ok":{"method":"elicitation/create","params":{"a":1}},)"
       R"("bad":{"params":{}},"roots":{"method":"roots/list"}}})",
       true,
       "",
       {R"({"jsonrpc":"2.0","method":"elicitation/create","params":{"a":1},"id":"ok"})",
        R"({"jsonrpc":"2.0","method":"roots/list","id":"roots"})"}},
      {R"(["input_required"])", false, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    auto got = InputRequiredOf(c.result);
    ASSERT_EQ(got.has_value(), c.round);
    if (!got) continue;
    EXPECT_EQ(got->requestState, c.state);
    std::vector<std::string> texts;
    for (const auto& r : got->serverRequests) texts.push_back(EncodeJSONRPC(r));
    EXPECT_EQ(texts, c.requests);
  }
}

TEST(InputRoundsTest, ARoundIsContinuedOnceByTheSameCallOnly) {
  InputRounds rounds;
  rounds.Sent(1, 7, "tool", "confirm", R"({"what":"x"})");
  // Not yet answered: nothing to continue.
  EXPECT_FALSE(rounds.Continues("tool", "confirm", R"({"what":"x"})", "s1"));
  rounds.Answered(1, 7, /*inputRequired=*/true, "s1");

  struct Case {
    const char* tool;
    const char* method;
    const char* arguments;
    const char* state;
  };
  const Case others[] = {
      {"other", "confirm", R"({"what":"x"})", "s1"},
      {"tool", "echo", R"({"what":"x"})", "s1"},
      {"tool", "confirm", R"({"what":"y"})", "s1"},
      {"tool", "confirm", R"({"what":"x"})", "s2"},
  };
  for (const Case& c : others) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.method + " " + c.arguments + " " + c.state);
    EXPECT_FALSE(rounds.Continues(c.tool, c.method, c.arguments, c.state));
  }
  EXPECT_TRUE(rounds.Continues("tool", "confirm", R"({"what":"x"})", "s1"));
  EXPECT_FALSE(rounds.Continues("tool", "confirm", R"({"what":"x"})", "s1")) << "a round is continued once";
}

TEST(InputRoundsTest, AFinalAnswerOrAnEndedConnectionOpensNoRound) {
  InputRounds rounds;
  rounds.Sent(1, 1, "tool", "m", "{}");
  rounds.Answered(1, 1, /*inputRequired=*/false, "");
  rounds.Answered(1, 1, /*inputRequired=*/true, "");  // a second answer to the same id
  EXPECT_FALSE(rounds.Continues("tool", "m", "{}", ""));

  rounds.Sent(2, 1, "tool", "m", "{}");
  rounds.End(2);
  rounds.Answered(2, 1, /*inputRequired=*/true, "");
  EXPECT_FALSE(rounds.Continues("tool", "m", "{}", ""));

  // Another connection's call with the same id is its own.
  rounds.Sent(3, 1, "tool", "m", "{}");
  rounds.Answered(4, 1, /*inputRequired=*/true, "");
  EXPECT_FALSE(rounds.Continues("tool", "m", "{}", ""));
}

}  // namespace
}  // namespace kes
