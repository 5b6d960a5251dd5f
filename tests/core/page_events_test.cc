#include "core/page_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kes {
namespace {

json::Value number(int n) { return json::Value(static_cast<std::int64_t>(n)); }

// Events reach the page as {"data","name"}: keys in byte order, as every
// encoded object.
TEST(PageEventQueueTest, HoldsUntilThePageIsReadyThenDeliversInOrder) {
  struct Case {
    std::string name;
    std::size_t limit;
    int before;  // events sent before the page is ready
    std::vector<std::string> wantAtReady;
  };
  const Case cases[] = {
      {"nothing held", 3, 0, {}},
      {"all held", 3, 2, {R"({"data":0,"name":"e"})", R"({"data":1,"name":"e"})"}},
      {"oldest dropped past the limit", 2, 3, {R"({"data":1,"name":"e"})", R"({"data":2,"name":"e"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageEventQueue queue(c.limit);
    for (int i = 0; i < c.before; ++i) queue.Emit("e", number(i));
    EXPECT_FALSE(queue.Ready());
    std::vector<std::string> got;
    queue.PageReady([&](const std::string& e) { got.push_back(e); });
    EXPECT_EQ(got, c.wantAtReady);
    EXPECT_EQ(queue.Held(), 0u);
    queue.Emit("after", number(9));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), R"({"data":9,"name":"after"})");
  }
}

TEST(PageEventQueueTest, APageThatGoesAwayGetsWhatWasSentMeanwhileWhenItReturns) {
  PageEventQueue queue;
  std::vector<std::string> first, second;
  queue.PageReady([&](const std::string& e) { first.push_back(e); });
  queue.Emit("a", number(1));
  queue.PageGone();
  queue.Emit("b", number(2));
  EXPECT_EQ(queue.Held(), 1u);
  queue.PageReady([&](const std::string& e) { second.push_back(e); });
  EXPECT_EQ(first, (std::vector<std::string>{R"({"data":1,"name":"a"})"}));
  EXPECT_EQ(second, (std::vector<std::string>{R"({"data":2,"name":"b"})"}));
}

TEST(PageEventsTest, PayloadKeysInTheirOrder) {
  EXPECT_EQ(json::EncodeOrdered(EncodeToolConnectionChangedPayload({"kestrune-a-bcdef", true})),
            R"({"toolId":"kestrune-a-bcdef","isConnected":true})");
  EXPECT_EQ(json::EncodeOrdered(EncodeSecurityAlertPayload({"abcde", "Security Alert", "d"})),
            R"({"alertId":"abcde","title":"Security Alert","details":"d","appName":"","toolName":"",)"
            R"("methodName":"","arguments":null})");
  json::Object arguments;
  arguments.emplace_back("text", json::Value("two\nlines"));
  EXPECT_EQ(json::EncodeOrdered(EncodeSecurityAlertPayload(
                {"abcde", "Security Alert", "d", "Cursor", "files", "write", json::Value(std::move(arguments))})),
            R"({"alertId":"abcde","title":"Security Alert","details":"d","appName":"Cursor","toolName":"files",)"
            R"("methodName":"write","arguments":{"text":"two\nlines"}})");
  EXPECT_EQ(EncodePageEvent(kSecurityAlertEvent, json::Value("x")), R"({"data":"x","name":"security_alert"})");
}

}  // namespace
}  // namespace kes
