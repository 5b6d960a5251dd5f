// Probing a server's URL: one probe (grabBanner), redirects, the ping the
// page asks for, and the gateway's cached redirect check.
#include "protocol/probes.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "base/json.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "platform/http_client.h"
#include "protocol/jsonrpc.h"

namespace kes {
namespace {

constexpr std::chrono::seconds kProbeReadLimit{3};
constexpr std::chrono::milliseconds kPlainGetLimit{5000};
constexpr int kMaxRedirects = 10;
// What the process-wide redirect check gives each probe.
std::atomic<int64_t> redirectProbeLimitMs{kRedirectProbeLimit.count()};

std::string memberString(const std::vector<json::RawMember>& members, std::string_view name) {
  for (const auto& m : members) {
    if (!EqualsIgnoreCase(m.name, name)) continue;
    auto value = json::Parse(m.raw);
    return value && value->isString() ? value->asString() : "";
  }
  return "";
}

// A plain GET through the regular HTTP client, for URLs that are neither
// /mcp nor /sse.
Result<BannerAnswer> plainGet(std::string_view url, const EXURL& parsed) {
  // Without a scheme the client would guess one; use the one URLParse chose.
  std::string target(url);
  std::string lowered = ToLower(url);
  if (!lowered.starts_with("http://") && !lowered.starts_with("https://")) target = parsed.Scheme + "://" + target;
  http::Response res = KES_TRY(http::Get(target, kPlainGetLimit));
  BannerAnswer answer;
  answer.StatusCode = res.status;
  answer.Status = std::to_string(res.status);
  for (auto& [name, value] : res.headers) answer.Header[CanonicalHeaderKey(name)].push_back(std::move(value));
  answer.Body = std::move(res.body);
  return answer;
}

// What a server/discover answer says of the server, when it answers as a
// server of the stateless revision does.
std::optional<ServerAppDetails> discoveredDetails(const BannerAnswer& answer) {
  if (answer.StatusCode != 200) return std::nullopt;
  auto message = ParseJSONRPCMessage(answer.Body);
  const auto* response = message ? std::get_if<JSONRPCResponse>(&*message) : nullptr;
  if (response == nullptr || response->Error || !response->Result || response->ID != JSONRPCID(0)) return std::nullopt;
  auto details = ExtractServerInfoFromDiscoverResponse(*response->Result);
  if (!details || !*details || (*details)->Name.empty()) return std::nullopt;
  return *details;
}

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<ServerAppDetails> detailsFromAnswer(const BannerAnswer& answer) {
  JSONRPCMessage message = KES_TRY(ParseJSONRPCMessage(answer.Body));
  const auto* response = std::get_if<JSONRPCResponse>(&message);
  if (response == nullptr) return Fail("server returned a message that is not a response");
  // A missing id is taken as the probe's own, as before ids could be strings.
  if (!response->ID.isNull() && response->ID != JSONRPCID(0)) {
    return Fail(fmt::format("server returned unexpected ID: {}", response->ID.text()));
  }
  if (response->Error) return Fail(fmt::format("server returned error: {}", response->Error->Message));
  std::optional<ServerAppDetails> details;
  if (response->Result) details = KES_TRY(ExtractServerInfoFromInitializeResponse(*response->Result));
  if (!details) return Fail("didn't find serverInfo in initialize response");
  return *details;
}

bool sameOrigin(const EXURL& a, const EXURL& b) { return a.Scheme == b.Scheme && EqualsIgnoreCase(a.Host, b.Host); }

}  // namespace

Result<std::optional<ServerAppDetails>> ExtractServerInfoFromInitializeResponse(std::string_view result) {
  // A null result decodes into an empty object: nothing to find.
  if (TrimSpace(result) == "null") return std::optional<ServerAppDetails>();
  std::vector<json::RawMember> members = KES_TRY(json::ParseRawObject(result));
  for (const auto& m : members) {
    if (!EqualsIgnoreCase(m.name, "serverinfo")) continue;
    auto info = json::ParseRawObject(m.raw);
    if (!info) return std::optional<ServerAppDetails>();
    return std::optional<ServerAppDetails>(
        ServerAppDetails{memberString(*info, "name"), memberString(*info, "version")});
  }
  return std::optional<ServerAppDetails>();
}

Result<std::optional<ServerAppDetails>> ExtractServerInfoFromDiscoverResponse(std::string_view result) {
  if (TrimSpace(result) == "null") return std::optional<ServerAppDetails>();
  json::Value value = KES_TRY(json::Parse(result));
  if (!value.isObject()) return Fail("server/discover result is not an object");
  const json::Value* info = value.find("serverInfo");
  if (info == nullptr) {
    const json::Value* meta = value.find("_meta");
    info = meta != nullptr && meta->isObject() ? meta->find(kServerInfoMetaKey) : nullptr;
  }
  if (info == nullptr || !info->isObject()) return std::optional<ServerAppDetails>();
  auto text = [&](std::string_view name) {
    const json::Value* v = info->find(name);
    return v != nullptr && v->isString() ? v->asString() : std::string();
  };
  return std::optional<ServerAppDetails>(ServerAppDetails{text("name"), text("version")});
}

Result<Banner> grabBanner(std::string_view url, const HeaderMap& headers) {
  EXURL parsed = KES_TRY(URLParse(url));
  std::shared_ptr<io::Conn> conn = KES_TRY(ConnectToServer(parsed));
  struct Closer {
    std::shared_ptr<io::Conn>& conn;
    ~Closer() { (void)conn->Close(); }
  } closer{conn};
  conn->SetReadDeadline(std::chrono::steady_clock::now() + kProbeReadLimit);

  std::string_view path = parsed.Path;
  while (path.ends_with('/')) path.remove_suffix(1);
  Banner banner;
  if (path.ends_with("/sse")) {
    banner.answer = KES_TRY(grabSSEBanner(headers, conn, parsed));
  } else if (path.ends_with("/mcp")) {
    // server/discover first; a server that does not answer it as the
    // stateless revision does is asked with initialize, on a connection
    // of its own (the first may have been closed by the refusal).
    auto discovered = grabMCPDiscoverBanner(headers, conn, parsed);
    if (discovered && isRedirectStatus(discovered->StatusCode)) {
      banner.answer = std::move(*discovered);
      return banner;
    }
    if (discovered) banner.details = discoveredDetails(*discovered);
    if (banner.details) {
      banner.answer = std::move(*discovered);
      return banner;
    }
    (void)conn->Close();
    conn = KES_TRY(ConnectToServer(parsed));
    conn->SetReadDeadline(std::chrono::steady_clock::now() + kProbeReadLimit);
    banner.answer = KES_TRY(grabMCPBanner(headers, conn, parsed));
  } else {
    // The regular client makes its own connection; ours has no more use.
    (void)conn->Close();
    banner.answer = KES_TRY(plainGet(url, parsed));
    return banner;
  }
  if (banner.answer.StatusCode != 200) return banner;
  banner.details = KES_TRY(detailsFromAnswer(banner.answer));
  return banner;
}

Result<RedirectCheck> CheckServerRedirect(std::string_view url, const HeaderMap& headers) {
  const std::string given(url);
  std::string current = given;
  std::optional<EXURL> givenParsed;
  for (int redirects = 0; redirects < kMaxRedirects; ++redirects) {
    // Configured headers often carry credentials: they go only to the
    // scheme and host the user configured, never to a host a redirect names.
    const HeaderMap noHeaders;
    const HeaderMap* sent = &headers;
    if (current != given) {
      if (!givenParsed) givenParsed = KES_TRY(URLParse(given));
      auto currentParsed = URLParse(current);
      if (!currentParsed || !sameOrigin(*givenParsed, *currentParsed)) sent = &noHeaders;
    }
    Banner banner = KES_TRY(grabBanner(current, *sent));
    int status = banner.answer.StatusCode;
    if (status == 200) return RedirectCheck{current == given ? "" : current, std::move(banner.details)};
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) {
      return Fail(fmt::format("server returned HTTP status code {}", status));
    }
    std::string location(TrimSpace(banner.answer.Get("Location")));
    if (location.starts_with('/')) {
      if (!givenParsed) givenParsed = KES_TRY(URLParse(given));
      current = fmt::format("{}://{}{}", givenParsed->Scheme, givenParsed->Host, location);
    } else {
      current = std::move(location);
    }
  }
  return Fail("too many redirects");
}

Result<PingResult> PingServer(std::string_view url, const HeaderMap& headers) {
  RedirectCheck check = KES_TRY(CheckServerRedirect(url, headers));
  if (!check.details) return Fail(fmt::format("didn't find serverInfo in initialize response, serverURL: {}", url));
  return PingResult{std::move(check.redirectedURL), std::move(*check.details)};
}

RedirectCacheTable::RedirectCacheTable(Clock now, Checker check) : now_(std::move(now)), check_(std::move(check)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
  if (!check_) check_ = [](std::string_view url, const HeaderMap& headers) { return findRedirectedURL(url, headers); };
}

bool RedirectCacheTable::fresh(const Entry& entry, std::chrono::steady_clock::time_point now) const {
  if (!entry.outcome) return false;
  auto age = now - entry.settledAt;
  return entry.outcome->has_value() ? age < kMaxAge : age < kFailureAge;
}

Result<std::string> RedirectCacheTable::GetServerRedirectedURL(const std::string& url, const HeaderMap& headers) {
  MutexLock lock(mu_);
  auto now = now_();
  auto hit = entries_.find(url);
  if (hit != entries_.end()) {
    if (fresh(hit->second, now)) return *hit->second.outcome;
    if (auto flight = hit->second.flight) {
      flight->done.wait(lock.native(), [&] { return flight->outcome.has_value(); });
      return *flight->outcome;
    }
  }
  std::erase_if(entries_, [&](const auto& kv) { return !kv.second.flight && !fresh(kv.second, now); });
  return runCheck(lock, url, headers);
}

// The analysis cannot follow the caller's lock through the reference.
Result<std::string> RedirectCacheTable::runCheck(MutexLock& lock, const std::string& url,
                                                 const HeaderMap& headers) KES_NO_THREAD_SAFETY_ANALYSIS {
  auto flight = std::make_shared<Flight>();
  entries_[url].flight = flight;
  lock.unlock();
  Result<std::string> outcome = check_(url, headers);
  lock.lock();
  Entry& entry = entries_[url];
  entry.outcome = outcome;
  entry.settledAt = now_();
  entry.flight.reset();
  flight->outcome = outcome;
  flight->done.notify_all();
  return outcome;
}

size_t RedirectCacheTable::Size() const {
  MutexLock lock(mu_);
  return static_cast<size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const auto& kv) { return kv.second.outcome.has_value(); }));
}

void SetRedirectProbeLimitForTesting(std::chrono::milliseconds limit) {
  redirectProbeLimitMs = limit.count() > 0 ? limit.count() : kRedirectProbeLimit.count();
}

Result<std::string> GetServerRedirectedURL(const std::string& url, const HeaderMap& headers) {
  static RedirectCacheTable table(nullptr, [](std::string_view u, const HeaderMap& h) {
    return findRedirectedURL(u, h, std::chrono::milliseconds(redirectProbeLimitMs.load()));
  });
  return table.GetServerRedirectedURL(url, headers);
}

}  // namespace kes
