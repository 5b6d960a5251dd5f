// The token requests against a scripted token endpoint: what is taken from
// an answer, and how the client names itself (HTTP basic first, then the
// "client_id" field, and the way that worked is kept).
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "../support/loopback_server.h"
#include "cloud/oauth.h"

namespace kes::cloud {
namespace {

class TokenEndpointTest : public ::testing::Test {
 protected:
  TokenEndpointTest()
      : server_([this](int fd) { serve(fd); }),
        provider_(CloudSettings{"http://127.0.0.1:" + std::to_string(server_.port()), "https://cloud.example.test",
                                "Cloud", "client32"},
                  "the-verifier", [] { return std::int64_t{1000}; }) {}

  void serve(int fd) {
    const std::string request = testing::ReadHttpRequest(fd);
    std::string status = "200 OK";
    std::string body;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      body = answer_;
      if (refuseBasic_ && request.find("Authorization: Basic ") != std::string::npos) {
        status = "401 Unauthorized";
        body = R"({"error":"invalid_client"})";
      } else if (body.find("\"error\"") != std::string::npos) {
        status = "400 Bad Request";
      }
    }
    const std::string out = "HTTP/1.1 " + status +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body;
    (void)!::write(fd, out.data(), out.size());
  }
  void answer(std::string body) {
    std::lock_guard lock(mu_);
    answer_ = std::move(body);
  }
  std::vector<std::string> takeRequests() {
    std::lock_guard lock(mu_);
    return std::exchange(requests_, {});
  }

  std::mutex mu_;
  std::string answer_;
  bool refuseBasic_ = false;
  std::vector<std::string> requests_;
  testing::LoopbackServer server_;
  Auth0Provider provider_;
};

TEST_F(TokenEndpointTest, AnswersBecomeTokens) {
  struct Case {
    std::string name, answer;
    OAuthTokens want;
  };
  const Case cases[] = {
      {"all members",
       R"({"access_token":"a","refresh_token":"r","id_token":"i","expires_in":3600})",
       {"a", "r", "i", 4600, 3600}},
      {"no identity token", R"({"access_token":"a","refresh_token":"r","expires_in":60})", {"a", "r", "", 1060, 60}},
      {"identity token not a string", R"({"access_token":"a","id_token":5,"expires_in":60})", {"a", "", "", 1060, 60}},
      {"no lifetime", R"({"access_token":"a"})", {"a", "", "", kNoLifetimeExpiry, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.answer);
    auto tokens = provider_.ExchangeCode("the-code");
    ASSERT_TRUE(tokens) << tokens.error().Message();
    EXPECT_EQ(tokens->AccessToken, c.want.AccessToken);
    EXPECT_EQ(tokens->RefreshToken, c.want.RefreshToken);
    EXPECT_EQ(tokens->IDToken, c.want.IDToken);
    EXPECT_EQ(tokens->Expiry, c.want.Expiry);
    EXPECT_EQ(tokens->Lifetime, c.want.Lifetime);
  }
  const auto requests = takeRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_TRUE(requests[0].starts_with("POST /oauth/token HTTP/1.1\r\n"));
  EXPECT_NE(requests[0].find("grant_type=authorization_code&code=the-code&redirect_uri=kestrune%3A%2F%2Fauth-callback"
                             "&code_verifier=the-verifier"),
            std::string::npos);
}

TEST_F(TokenEndpointTest, RefreshKeepsTheOldRefreshTokenWhenNoneComes) {
  answer(R"({"access_token":"a2","expires_in":10})");
  auto tokens = provider_.RefreshToken("r1");
  ASSERT_TRUE(tokens) << tokens.error().Message();
  EXPECT_EQ(tokens->AccessToken, "a2");
  EXPECT_EQ(tokens->RefreshToken, "r1");
  EXPECT_EQ(tokens->Expiry, 1010);
  EXPECT_EQ(tokens->Lifetime, 10);
  const auto requests = takeRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("grant_type=refresh_token&refresh_token=r1"), std::string::npos);
}

TEST_F(TokenEndpointTest, RefusalsNameTheProvidersReason) {
  struct Case {
    std::string answer, want;
  };
  const Case cases[] = {
      {R"({"error":"invalid_grant"})", "token request refused: invalid_grant"},
      {R"({"error":"invalid_grant","error_description":"code used"})",
       "token request refused: invalid_grant (code used)"},
      {R"({"access_token":""})", "token answer has no access token"},
      {R"([1])", "failed to decode token answer: not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    answer(c.answer);
    auto tokens = provider_.ExchangeCode("c");
    ASSERT_FALSE(tokens);
    EXPECT_EQ(tokens.error().Message(), c.want);
  }
}

TEST_F(TokenEndpointTest, TheClientNamesItselfAsTheProviderAccepts) {
  refuseBasic_ = true;
  answer(R"({"access_token":"a","expires_in":60})");
  ASSERT_TRUE(provider_.ExchangeCode("c1"));
  auto first = takeRequests();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_NE(first[0].find("Authorization: Basic Y2xpZW50MzI6\r\n"), std::string::npos);  // "client32:"
  EXPECT_EQ(first[0].find("client_id="), std::string::npos);
  EXPECT_EQ(first[1].find("Authorization:"), std::string::npos);
  EXPECT_NE(first[1].find("&client_id=client32"), std::string::npos);

  // Remembered: the next request goes the accepted way at once.
  ASSERT_TRUE(provider_.RefreshToken("r"));
  auto second = takeRequests();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].find("&client_id=client32"), std::string::npos);
}

}  // namespace
}  // namespace kes::cloud
