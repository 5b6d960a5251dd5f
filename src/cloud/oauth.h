// The OAuth 2.0 client of the cloud account: an authorization-code grant
// with PKCE (S256) against the identity provider, a public client that
// proves itself with the verifier alone, the user's information, and the
// refresh grant.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "cloud/settings.h"
#include "cloud/url_form.h"
#include "core/config.h"
#include "platform/http_client.h"

namespace kes::cloud {

// Unix seconds now; tests give their own.
using Clock = std::function<std::int64_t()>;
std::int64_t SystemUnixSeconds();

// The program's bound on each token request: a provider that never answers
// must not keep a sign-in (or a spaces call) waiting for ever.
inline constexpr std::chrono::seconds kTokenRequestLimit{30};
inline constexpr std::chrono::seconds kUserInfoLimit{10};
// The expiry stored for a token answer without a lifetime: the start of
// year 1, which always counts as expired.
inline constexpr std::int64_t kNoLifetimeExpiry = -62135596800;

class Auth0Provider {
 public:
  // One verifier for the process: a callback can only be completed by the
  // run that produced its authorization address.
  static Result<std::unique_ptr<Auth0Provider>> Create(CloudSettings settings, Clock now);
  Auth0Provider(CloudSettings settings, std::string verifier, Clock now);

  const CloudSettings& Settings() const { return settings_; }
  // The authorization address, parameters in name order.
  std::string GetAuthURL(std::string_view state) const;
  Result<OAuthTokens> ExchangeCode(std::string_view code);
  // E-mail and picture; the tokens are left empty.
  Result<CloudUserData> FetchUserInfo(const OAuthTokens& tokens);
  // Keeps the old refresh token when the answer brings none.
  Result<OAuthTokens> RefreshToken(std::string_view refreshToken);

 private:
  // How the client names itself at the token endpoint: HTTP basic with an
  // empty secret first, the "client_id" field when the provider refuses it.
  enum class ClientAuth { kBasic, kFormField };

  Result<OAuthTokens> tokenRequest(const FormFields& fields);
  Result<http::Response> postToken(const FormFields& fields, ClientAuth how);
  Result<OAuthTokens> readTokenAnswer(const http::Response& answer);

  const CloudSettings settings_;
  const std::string verifier_;
  const Clock now_;
  Mutex authMu_;                                                 // guards knownAuth_ (a leaf lock)
  std::optional<ClientAuth> knownAuth_ KES_GUARDED_BY(authMu_);  // the way that worked, once one has
};

}  // namespace kes::cloud
