// A small HTTP/1.1 server for the development host: one request per
// connection, one thread per connection, bounded request sizes, and a
// per-run token every request must carry.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "core/page_events.h"
#include "platform/io.h"
#include "platform/net.h"
#include "protocol/http_codec.h"
#include "shell/router.h"
#include "shell/shell_host.h"

namespace kes::devhost {

inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxQueuedEvents = 1000;
inline constexpr std::string_view kTokenCookie = "kes_devhost_token";

struct Request {
  std::string method;
  std::string path;                            // without the query
  std::string query;                           // after "?", "" when none
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(std::string_view name) const;
};

// Reads one request; fails on malformed or oversized input.
Result<Request> ReadRequest(io::BufferedReader& reader);

// The page events, fanned out to every open /events stream; held
// (PageEventQueue) while no stream is open.
class EventHub final : public shell::ShellHost {
 public:
  struct Subscriber {
    Mutex mu;
    std::condition_variable cv;
    std::deque<std::string> queue KES_GUARDED_BY(mu);  // encoded {"name","data"} objects
    bool closed KES_GUARDED_BY(mu) = false;            // the host is shutting down
  };

  void Emit(std::string_view name, const json::Value& data) override;
  // Only a page reading /events can answer an alert.
  bool CanAnswer() const override;
  // The development host has no window to show a dialog in.
  Result<std::string> OpenFileDialog(const shell::OpenDialogOptions& options) override;

  std::shared_ptr<Subscriber> Subscribe();
  void Unsubscribe(const std::shared_ptr<Subscriber>& subscriber);
  // Ends every open stream.
  void CloseAll();

 private:
  void fanOut(const std::string& encoded);

  // Lock order: readyMu_, then the queue's lock, then mu_, then a
  // subscriber's mu.
  Mutex readyMu_ KES_ACQUIRED_BEFORE(mu_);  // orders the page's arrivals and departures
  PageEventQueue queue_;
  mutable Mutex mu_;  // guards subscribers_
  std::set<std::shared_ptr<Subscriber>> subscribers_ KES_GUARDED_BY(mu_);
};

struct ServerOptions {
  std::string token;    // 32 hex characters
  std::string webRoot;  // the built page's folder; "" serves no page
  // POST /url hands its body, a kestrune:// address, here as the system's
  // URL-open request would (a browser under test cannot open our scheme).
  // Answers whether the address was taken; nullptr: 404.
  std::function<bool(const std::string& url)> openUrl;
};

class HttpServer {
 public:
  HttpServer(shell::Router& router, EventHub& events, ServerOptions options)
      : router_(router), events_(events), options_(std::move(options)) {}

  // Accepts connections until the listener is closed.
  void Serve(net::Listener& listener);
  // Closes the listener and every open connection, ends the event streams
  // and waits for every connection's task.
  void Shutdown(net::Listener& listener);
  // The task of one connection.
  void handleConnection(const std::shared_ptr<io::Conn>& conn);

 private:
  // Whether the request carries the token (header, query or cookie);
  // compared in constant time.
  bool authorized(const Request& request) const;
  bool tokenMatches(std::string_view given) const;
  void serveEvents(const std::shared_ptr<io::Conn>& conn);
  void serveFile(const std::shared_ptr<io::Conn>& conn, const Request& request,
                 const std::vector<http::Header>& cookie);

  shell::Router& router_;
  EventHub& events_;
  const ServerOptions options_;

  Mutex connsMu_;  // guards the three fields below
  std::condition_variable connsDone_;
  std::set<std::shared_ptr<io::Conn>> conns_ KES_GUARDED_BY(connsMu_);
  bool stopping_ KES_GUARDED_BY(connsMu_) = false;
};

// A 32-character hex token from the system's secure random source.
Result<std::string> NewToken();

}  // namespace kes::devhost
