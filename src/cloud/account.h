// The cloud account: sign-in through the identity provider and the
// kestrune://auth-callback address, the signed-in user's record in the
// settings, a valid access token for the spaces service, and the spaces.
//
// Sign-in is held to what this run asked for: each sign-in gets a fresh
// random state, and a callback whose state this run did not hand out is
// refused. No lock of the management core is held while a request is on the
// network; the record is stored before the page hears of it, so a page that
// lists spaces on "cloud-user-updated" finds the token.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "cloud/oauth.h"
#include "cloud/settings.h"
#include "cloud/token_manager.h"
#include "core/config.h"
#include "core/routing.h"
#include "platform/http_client.h"

namespace kes::cloud {

inline constexpr std::string_view kCloudUserUpdatedEvent = "cloud-user-updated";
// The spaces service answers at once or not at all as far as the page cares.
inline constexpr std::chrono::seconds kSpacesRequestLimit{2};
// Sign-ins begun and not yet completed that a callback may still complete.
inline constexpr std::size_t kMaxPendingSignIns = 8;
// Callbacks handled at the same time; more are dropped (each is a person
// returning from the browser, so this is never reached in earnest).
inline constexpr std::size_t kMaxCallbackTasks = 4;

struct CloudOptions {
  std::optional<CloudSettings> settings;  // nullopt: the build's, with the environment's replacements
  Clock now;                              // nullptr: the system clock
};

// {"email","picture","tokens":{"access_token","refresh_token","id_token","expiry"}}.
json::Value EncodeCloudUserData(const CloudUserData& user);
// The record as the page may see it: the tokens all empty.
CloudUserData WithoutTokens(CloudUserData user);
// How long before its expiry an access token is refreshed, at most: a
// provider without a grace period refuses a token the moment it expires,
// and a call takes time to reach it.
inline constexpr std::int64_t kRefreshMargin = 60;
// Whether the access token must be refreshed: an expiry of 0, or no more
// than the margin left before it (`kRefreshMargin`, or a tenth of the
// token's lifetime when that is shorter, at least one second; the whole
// margin when the lifetime is not known).
bool checkTokenExpiry(const OAuthTokens& tokens, std::int64_t now);

class CloudAccount {
 public:
  explicit CloudAccount(Management& core, CloudOptions options = {});
  // Waits for callbacks still being handled.
  ~CloudAccount();
  CloudAccount(const CloudAccount&) = delete;
  CloudAccount& operator=(const CloudAccount&) = delete;

  const CloudSettings& Settings() const { return settings_; }
  // Start-up fills the slot once the settings are loaded.
  void SetTokenManager(std::shared_ptr<CloudTokenManager> manager);

  // An address of the program's scheme, on the caller's task. Returns false
  // (and does nothing) when it is not a sign-in callback.
  bool HandleURL(const std::string& url);
  // The same on a task of its own, for the shell's URL-open hook, which must
  // not wait on the network. False when not a callback or too many are busy.
  bool HandleURLInBackground(const std::string& url);
  // Checks the state, exchanges the code and fetches the user; the complete
  // record. Failures after the code was found are told to the page as
  // {"error": text}; nothing is stored here.
  Result<CloudUserData> HandleOAuthCallback(const std::string& url);
  // Replaces the stored record and saves.
  void SetCloudUserData(const CloudUserData& user);

  // The page's operation: "signin", "status" or "signout".
  Result<json::Value> ManageCloudUser(const std::string& action, const std::string& code);
  // A usable access token, refreshed (and stored) when it has expired.
  Result<std::string> validateToken();
  Result<std::vector<Space>> GetAllSpaces();
  Result<std::string> GetSpaceAPIKey(const std::string& spaceId);

  // Refuses new callbacks and waits for those being handled.
  void Close();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  Result<json::Value> signIn(const std::string& code);
  Result<json::Value> beginSignIn();
  // Whether this run handed out the state; a match is used up.
  bool takeState(std::string_view state);
  void emit(const json::Value& payload);
  std::shared_ptr<CloudTokenManager> tokenManager();
  Result<http::Response> cloudGet(const std::string& path);
  void reapTasks() KES_REQUIRES(mu_);

  Management& core_;
  const CloudSettings settings_;
  const Clock now_;
  std::unique_ptr<Auth0Provider> provider_;  // nullptr when no verifier could be made
  Mutex refreshMu_;                          // one refresh at a time: taken before the management mutex
  Mutex mu_;                                 // a leaf: guards the fields below
  std::shared_ptr<CloudTokenManager> tokens_ KES_GUARDED_BY(mu_);
  std::deque<std::string> states_ KES_GUARDED_BY(mu_);
  std::vector<Task> tasks_ KES_GUARDED_BY(mu_);
  bool closed_ KES_GUARDED_BY(mu_) = false;
};

}  // namespace kes::cloud
