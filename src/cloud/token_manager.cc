#include "cloud/token_manager.h"

#include "base/mutex.h"

namespace kes::cloud {

OAuthTokens CoreTokenManager::GetCloudUserTokens() {
  MutexLock lock(store_.Mutex());
  const auto& user = store_.Config().CloudUserData;
  return user ? user->Tokens : OAuthTokens{};
}

void CoreTokenManager::SetCloudUserTokens(const OAuthTokens& tokens) {
  MutexLock lock(store_.Mutex());
  auto& user = store_.Config().CloudUserData;
  if (!user) user.emplace();
  user->Tokens = tokens;
  store_.SaveConfig();
}

}  // namespace kes::cloud
