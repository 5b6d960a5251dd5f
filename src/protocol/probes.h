// Probing remote MCP servers: dialling a server with a classified failure,
// sending an initialize request the way the URL's last path segment
// suggests (streamable HTTP for /mcp, the SSE handshake for /sse), following
// redirects, and the redirect check, with its memory of answers and
// failures, that the gateway consults before it connects to a remote server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "platform/io.h"
#include "protocol/http_message.h"
#include "protocol/server_app_details.h"

namespace kes {

enum class ConnectionStatus {
  Connected = 0,
  Offline = 1,
  DNSFailure = 2,
  ServerRefused = 3,
  Timeout = 4,
  UnknownError = 5,
};

// "Connected", "Offline", ... or "UnknownStatus(<n>)".
std::string ConnectionStatusName(ConnectionStatus status);

// The class texts that lead every dial error ConnectToServer returns, one
// per class. Tell the class of an error with ConnectionStatusOf.
const Error& ErrConnectionOffline();        // "connection status: offline"
const Error& ErrConnectionDNSFailure();     // "connection status: DNS resolution failed"
const Error& ErrConnectionServerRefused();  // "connection status: server refused connection"
const Error& ErrConnectionTimeout();        // "connection status: timeout"
const Error& ErrConnectionUnknown();        // "connection status: unknown error"
// The sentinel of a class; nullptr for Connected and unknown values.
const Error* ConnectionStatusError(ConnectionStatus status);
// The class a dial error belongs to: Connected when it carries none.
ConnectionStatus ConnectionStatusOf(const Error& err);

struct DialClass {
  ConnectionStatus status = ConnectionStatus::Connected;
  // "<class text>: <dial failure>"; empty for Connected.
  std::optional<Error> error;
};
// Classifies a dial failure; nullopt means the dial worked.
DialClass categorizeDialError(const std::optional<Error>& err);

// Opens a TCP (http) or TLS (https) connection to the URL's host. Plain TCP
// gives up after 3 seconds, TLS (connect and handshake) after 5. Failures
// are classified as categorizeDialError says.
Result<std::shared_ptr<io::Conn>> ConnectToServer(const EXURL& url);

// The initialize request both probe kinds send, byte for byte.
inline constexpr std::string_view kInitializeProbeBody =
    R"({"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{"tools":false,)"
    R"("prompts":false,"resources":false,"logging":false,"roots":{"listChanged":false}},)"
    R"("clientInfo":{"name":"kestrune", "version":"1.0.0"}},"jsonrpc":"2.0","id":0})";

// The server/discover request the streamable-HTTP probe sends first, byte
// for byte: a server of the stateless revision answers it, one of the
// earlier revisions refuses it and is asked with initialize instead.
inline constexpr std::string_view kDiscoverProbeBody =
    R"({"jsonrpc":"2.0","id":0,"method":"server/discover","params":{"_meta":{)"
    R"("io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientInfo":{"name":"kestrune","version":"1.0.0"},)"
    R"("io.modelcontextprotocol/clientCapabilities":{}}}})";

// Reads "serverInfo" (any letter case) from the raw result of an initialize
// answer. No member, or one that is not an object, gives nullopt.
Result<std::optional<ServerAppDetails>> ExtractServerInfoFromInitializeResponse(std::string_view result);

// The names the stateless revision gives its identities in "_meta".
inline constexpr std::string_view kServerInfoMetaKey = "io.modelcontextprotocol/serverInfo";
inline constexpr std::string_view kClientInfoMetaKey = "io.modelcontextprotocol/clientInfo";

// Reads the server's name and version from the raw result of a
// server/discover answer: its "serverInfo" member, else the one under
// "_meta". Neither, or one that is not an object, gives nullopt.
Result<std::optional<ServerAppDetails>> ExtractServerInfoFromDiscoverResponse(std::string_view result);

// One HTTP answer as a probe saw it.
struct BannerAnswer {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  // Canonical names ("Content-Type"), values in arrival order.
  std::map<std::string, std::vector<std::string>> Header;
  std::string Body;

  // The first value of a header, "" when absent; any letter case.
  std::string Get(std::string_view name) const;
};

// "content-type" -> "Content-Type": the first letter and each one after a
// hyphen upper case, the rest lower case.
std::string CanonicalHeaderKey(std::string_view name);

struct Banner {
  BannerAnswer answer;
  std::optional<ServerAppDetails> details;
};

// Probes one URL once, without following redirects.
Result<Banner> grabBanner(std::string_view url, const HeaderMap& headers);
// The two probe kinds, on a connection grabBanner opened.
Result<BannerAnswer> grabMCPBanner(const HeaderMap& headers, const std::shared_ptr<io::Conn>& conn, const EXURL& url);
// The same exchange with server/discover, and the headers its revision
// requires.
Result<BannerAnswer> grabMCPDiscoverBanner(const HeaderMap& headers, const std::shared_ptr<io::Conn>& conn,
                                           const EXURL& url);
Result<BannerAnswer> grabSSEBanner(const HeaderMap& headers, const std::shared_ptr<io::Conn>& conn, const EXURL& url);

struct RedirectCheck {
  std::string redirectedURL;  // "" when the server did not move
  std::optional<ServerAppDetails> details;
};
// Probes, following up to 10 redirects.
Result<RedirectCheck> CheckServerRedirect(std::string_view url, const HeaderMap& headers);

struct PingResult {
  std::string redirectedURL;
  ServerAppDetails details;
};
// A probe that must find the server's details.
Result<PingResult> PingServer(std::string_view url, const HeaderMap& headers);

// The time one redirect probe may take once connected, whatever the server
// does.
inline constexpr std::chrono::milliseconds kRedirectProbeLimit{3000};

// Whether a URL redirects, and where to: "" when the server is where the
// URL says. Asks with HEAD (GET on an SSE stream's path, which servers of
// that transport may never answer to HEAD) and reads no more than the
// status and the Location, so the check can never be taken for a client's
// event stream; follows up to 10 redirects. A 5xx answer is a failure: a failing server
// says nothing about where it lives.
Result<std::string> findRedirectedURL(std::string_view url, const HeaderMap& headers,
                                      std::chrono::milliseconds limit = kRedirectProbeLimit);

// Redirect checks per configured URL: answers remembered for an hour,
// failures for kFailureAge, so a dead server is not asked again on every
// connection. Each URL has its own state: at most one check of a URL runs
// at a time and the other callers for that URL wait for its outcome, while
// callers for other URLs go on; no lock is held during the network probe.
class RedirectCacheTable {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Checker = std::function<Result<std::string>(std::string_view url, const HeaderMap& headers)>;
  static constexpr std::chrono::hours kMaxAge{1};
  static constexpr std::chrono::seconds kFailureAge{30};

  // The clock is read once as each caller arrives, with the table's lock
  // held, and once more when a check settles.
  explicit RedirectCacheTable(Clock now = nullptr, Checker check = nullptr);

  Result<std::string> GetServerRedirectedURL(const std::string& url, const HeaderMap& headers);
  // Settled entries, answers and failures alike.
  size_t Size() const;

 private:
  // A check in progress; its callers wait on `done`.
  struct Flight {
    std::condition_variable done;
    std::optional<Result<std::string>> outcome;
  };
  struct Entry {
    std::optional<Result<std::string>> outcome;
    std::chrono::steady_clock::time_point settledAt;
    std::shared_ptr<Flight> flight;
  };

  bool fresh(const Entry& entry, std::chrono::steady_clock::time_point now) const;
  Result<std::string> runCheck(MutexLock& lock, const std::string& url, const HeaderMap& headers) KES_REQUIRES(mu_);

  Clock now_;
  Checker check_;
  mutable Mutex mu_;  // a leaf lock (only the clock runs under it), never held during a probe
  std::map<std::string, Entry> entries_ KES_GUARDED_BY(mu_);
};

// The process-wide cached redirect check.
Result<std::string> GetServerRedirectedURL(const std::string& url, const HeaderMap& headers);
// For tests that hold a server silent on purpose: the limit of each probe
// of the process-wide check; zero restores kRedirectProbeLimit.
void SetRedirectProbeLimitForTesting(std::chrono::milliseconds limit);

}  // namespace kes
