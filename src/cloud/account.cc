#include "cloud/account.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "base/mutex.h"
#include "cloud/pkce.h"

namespace kes::cloud {
namespace {

constexpr std::string_view kCallbackMark = "/auth-callback";

}  // namespace

json::Value EncodeCloudUserData(const CloudUserData& user) {
  const OAuthTokens& t = user.Tokens;
  return json::Object{{"email", user.Email},
                      {"picture", user.Picture},
                      {"tokens", json::Object{{"access_token", t.AccessToken},
                                              {"refresh_token", t.RefreshToken},
                                              {"id_token", t.IDToken},
                                              {"expiry", t.Expiry}}}};
}

CloudUserData WithoutTokens(CloudUserData user) {
  user.Tokens = {};
  return user;
}

bool checkTokenExpiry(const OAuthTokens& tokens, std::int64_t now) {
  if (tokens.Expiry == 0) return true;
  const std::int64_t margin =
      tokens.Lifetime > 0 ? std::clamp<std::int64_t>(tokens.Lifetime / 10, 1, kRefreshMargin) : kRefreshMargin;
  return tokens.Expiry - margin <= now;
}

CloudAccount::CloudAccount(Management& core, CloudOptions options)
    : core_(core),
      settings_(options.settings ? *options.settings : CloudSettingsFromEnvironment()),
      now_(options.now ? std::move(options.now) : SystemUnixSeconds) {
  auto provider = Auth0Provider::Create(settings_, now_);
  if (provider) {
    provider_ = std::move(*provider);
  } else {
    log::Error("[cloud] Sign-in not available", {{"error", provider.error()}});
  }
}

CloudAccount::~CloudAccount() { Close(); }

void CloudAccount::SetTokenManager(std::shared_ptr<CloudTokenManager> manager) {
  MutexLock lock(mu_);
  tokens_ = std::move(manager);
}

std::shared_ptr<CloudTokenManager> CloudAccount::tokenManager() {
  MutexLock lock(mu_);
  return tokens_;
}

void CloudAccount::emit(const json::Value& payload) {
  if (EventSink* sink = core_.AppContext(); sink != nullptr) sink->Emit(kCloudUserUpdatedEvent, payload);
}

bool CloudAccount::takeState(std::string_view state) {
  MutexLock lock(mu_);
  for (auto it = states_.begin(); it != states_.end(); ++it) {
    if (!state.empty() && *it == state) {
      states_.erase(it);
      return true;
    }
  }
  return false;
}

bool CloudAccount::HandleURL(const std::string& url) {
  if (url.find(kCallbackMark) == std::string::npos) return false;
  auto user = HandleOAuthCallback(url);
  if (!user) {
    log::Error("[HandleURL] Failed to handle OAuth callback", {{"error", user.error()}});
    return true;
  }
  SetCloudUserData(*user);
  emit(EncodeCloudUserData(WithoutTokens(*user)));
  log::Info("[cloud] Signed in");
  return true;
}

bool CloudAccount::HandleURLInBackground(const std::string& url) {
  if (url.find(kCallbackMark) == std::string::npos) return false;
  MutexLock lock(mu_);
  if (closed_) return false;
  reapTasks();
  if (tasks_.size() >= kMaxCallbackTasks) {
    log::Warn("[HandleURL] Too many sign-in callbacks at once");
    return false;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([this, url, done] {
                          HandleURL(url);
                          done->store(true);
                        }),
                        done});
  return true;
}

void CloudAccount::reapTasks() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (!it->done->load()) {
      ++it;
      continue;
    }
    it->thread.join();
    it = tasks_.erase(it);
  }
}

void CloudAccount::Close() {
  std::vector<Task> running;
  {
    MutexLock lock(mu_);
    closed_ = true;
    running.swap(tasks_);
  }
  for (Task& task : running) task.thread.join();
}

Result<CloudUserData> CloudAccount::HandleOAuthCallback(const std::string& url) {
  const std::optional<std::string> code = QueryValue(url, "code");
  if (!code || code->empty()) return Fail("no code found");
  const std::optional<std::string> state = QueryValue(url, "state");
  if (!state || !takeState(*state)) {
    emit(json::Object{{"error", "invalid sign-in state"}});
    return Fail("invalid sign-in state");
  }
  if (!provider_) {
    emit(json::Object{{"error", "cloud account not available"}});
    return Fail("cloud account not available");
  }
  auto tokens = provider_->ExchangeCode(*code);
  if (!tokens) {
    emit(json::Object{{"error", tokens.error().Message()}});
    return Fail(tokens.error());
  }
  auto user = provider_->FetchUserInfo(*tokens);
  if (!user) {
    emit(json::Object{{"error", user.error().Message()}});
    return Fail(user.error());
  }
  user->Tokens = *tokens;
  return *user;
}

void CloudAccount::SetCloudUserData(const CloudUserData& user) {
  ConfigStore& store = core_.Store();
  MutexLock lock(store.Mutex());
  store.Config().CloudUserData = CloudUserData{user.Email, user.Picture, user.Tokens};
  store.SaveConfig();
}

Result<json::Value> CloudAccount::ManageCloudUser(const std::string& action, const std::string& code) {
  ConfigStore& store = core_.Store();
  if (action == "signin") return code.empty() ? beginSignIn() : signIn(code);
  if (action == "status") {
    MutexLock lock(store.Mutex());
    const auto& user = store.Config().CloudUserData;
    // Who is signed in is the page's business; the tokens stay here.
    if (user) return EncodeCloudUserData(WithoutTokens(*user));
    return json::Value(json::Object{{"status", "not signed in"}});
  }
  if (action == "signout") {
    {
      MutexLock lock(store.Mutex());
      store.Config().CloudUserData.reset();
      store.SaveConfig();
    }
    log::Info("[cloud] Signed out");
    return json::Value(json::Object{{"status", "signed out"}});
  }
  return Fail(fmt::format("unknown action: {}", action));
}

Result<json::Value> CloudAccount::beginSignIn() {
  if (!provider_) return Fail("cloud account not available");
  std::string state = KES_TRY_WRAP(NewState(), "failed to make the sign-in state");
  {
    MutexLock lock(mu_);
    states_.push_back(state);
    if (states_.size() > kMaxPendingSignIns) states_.pop_front();
  }
  return json::Value(json::Object{{"auth_url", provider_->GetAuthURL(state)}});
}

// A code the page got some other way: exchanged without the management
// mutex held, then stored and told.
Result<json::Value> CloudAccount::signIn(const std::string& code) {
  if (!provider_) return Fail("cloud account not available");
  OAuthTokens tokens = KES_TRY(provider_->ExchangeCode(code));
  CloudUserData user = KES_TRY(provider_->FetchUserInfo(tokens));
  user.Tokens = tokens;
  SetCloudUserData(user);
  json::Value visible = EncodeCloudUserData(WithoutTokens(user));
  emit(visible);
  return visible;
}

Result<std::string> CloudAccount::validateToken() {
  auto manager = tokenManager();
  if (!manager) return Fail("token manager not set");
  OAuthTokens tokens = manager->GetCloudUserTokens();
  if (tokens.AccessToken.empty()) return Fail("no token found");
  if (!checkTokenExpiry(tokens, now_())) return tokens.AccessToken;
  // Providers that rotate refresh tokens take a reused one as theft and end
  // the grant: one refresh at a time, and a waiter uses the fresh result.
  MutexLock refresh(refreshMu_);
  tokens = manager->GetCloudUserTokens();
  if (tokens.AccessToken.empty()) return Fail("no token found");
  if (!checkTokenExpiry(tokens, now_())) return tokens.AccessToken;
  if (!provider_) return Fail("cloud account not available");
  log::Debug("[cloud] refreshing token");
  OAuthTokens fresh = KES_TRY(provider_->RefreshToken(tokens.RefreshToken));
  manager->SetCloudUserTokens(fresh);
  return fresh.AccessToken;
}

}  // namespace kes::cloud
