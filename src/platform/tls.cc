#include "platform/tls.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "base/mutex.h"
#include "base/strings.h"
#include "platform/net.h"

namespace kes::tls {
namespace {

constexpr size_t kInBufferSize = 16 * 1024;
// The largest plaintext OpenSSL puts in one record.
constexpr size_t kMaxWriteChunk = 16 * 1024;

Mutex& testCAMutex() {
  static Mutex mu;
  return mu;
}
std::string& testCAFile() KES_REQUIRES(testCAMutex()) {
  static std::string path;
  return path;
}

// The oldest queued OpenSSL error as text, without OpenSSL's "error:..."
// code prefix; clears the queue.
std::string openSSLErrorText() {
  unsigned long code = ERR_peek_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return reason;
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

struct CtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxDeleter>;

Result<CtxPtr> newContext(const std::vector<std::string>& caFiles) {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail("tls: " + openSSLErrorText());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return Fail("tls: " + openSSLErrorText());
  for (const std::string& file : caFiles) {
    if (SSL_CTX_load_verify_locations(ctx.get(), file.c_str(), nullptr) != 1) {
      return FailWrap("tls: failed to load CA file", Error::New(openSSLErrorText()));
    }
  }
  return ctx;
}

// The system-store context is shared; one with extra CA files is made per
// connection (only tests and unusual setups need those).
Result<CtxPtr> contextFor(const ClientConfig& config) {
  std::vector<std::string> extra;
  if (!config.extraCAFile.empty()) extra.push_back(config.extraCAFile);
  {
    MutexLock lock(testCAMutex());
    if (!testCAFile().empty()) extra.push_back(testCAFile());
  }
  if (!extra.empty()) return newContext(extra);
  static Mutex mu;
  static SSL_CTX* shared = nullptr;
  MutexLock lock(mu);
  if (shared == nullptr) {
    auto ctx = KES_TRY(newContext({}));
    shared = ctx.release();
  }
  SSL_CTX_up_ref(shared);
  return CtxPtr(shared);
}

bool isIPAddress(const std::string& name) {
  std::string bare = name.substr(0, name.find('%'));
  std::array<unsigned char, 16> buf{};
  return inet_pton(AF_INET, bare.c_str(), buf.data()) == 1 || inet_pton(AF_INET6, bare.c_str(), buf.data()) == 1;
}

}  // namespace

struct TlsConn::State {
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;  // owned by ssl: bytes from the peer
  BIO* wbio = nullptr;  // owned by ssl: bytes for the peer
  std::unique_ptr<char[]> in = std::make_unique<char[]>(kInBufferSize);
  ~State() {
    if (ssl != nullptr) SSL_free(ssl);
  }
};

void SetExtraCAFileForTesting(std::string path) {
  MutexLock lock(testCAMutex());
  testCAFile() = std::move(path);
}

TlsConn::TlsConn(std::shared_ptr<io::Conn> transport, std::unique_ptr<State> state)
    : transport_(std::move(transport)), state_(std::move(state)) {}

TlsConn::~TlsConn() = default;

Status TlsConn::flushOut() {
  fiber::MutexLock wlock(write_mu_);
  std::string out;
  {
    MutexLock lock(ssl_mu_);
    size_t pending = BIO_ctrl_pending(state_->wbio);
    if (pending == 0) return Ok();
    out.resize(pending);
    int got = BIO_read(state_->wbio, out.data(), static_cast<int>(pending));
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
  size_t done = 0;
  while (done < out.size()) {
    done += KES_TRY(transport_->Write(out.data() + done, out.size() - done));
  }
  return Ok();
}

Result<size_t> TlsConn::feedIn() {
  size_t got = KES_TRY(transport_->Read(state_->in.get(), kInBufferSize));
  if (got == 0) return size_t{0};
  MutexLock lock(ssl_mu_);
  // Memory BIOs only fail to grow when memory runs out.
  if (BIO_write(state_->rbio, state_->in.get(), static_cast<int>(got)) != static_cast<int>(got)) {
    return Fail("tls: out of memory");
  }
  return got;
}

Status TlsConn::handshake() {
  for (;;) {
    int rc = 0;
    int err = SSL_ERROR_NONE;
    std::string failure;
    {
      MutexLock lock(ssl_mu_);
      ERR_clear_error();
      rc = SSL_do_handshake(state_->ssl);
      if (rc != 1) {
        err = SSL_get_error(state_->ssl, rc);
        long verify = SSL_get_verify_result(state_->ssl);
        if (err != SSL_ERROR_WANT_READ && verify != X509_V_OK) {
          failure = "tls: failed to verify certificate: " + ToLower(X509_verify_cert_error_string(verify));
          ERR_clear_error();
        } else if (err != SSL_ERROR_WANT_READ) {
          failure = "tls: handshake failed: " + openSSLErrorText();
        }
      }
    }
    // Also sends our alert when the handshake failed.
    auto flushed = flushOut();
    if (!failure.empty()) return Fail(failure);
    if (!flushed) return FailWrap("tls: handshake failed", flushed.error());
    if (rc == 1) return Ok();
    auto got = feedIn();
    if (!got) return FailWrap("tls: handshake failed", got.error());
    if (*got == 0) return FailWrap("tls: handshake failed", io::ErrEndOfStream());
  }
}

Result<size_t> TlsConn::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  fiber::MutexLock rlock(read_mu_);
  for (;;) {
    if (closed_.load()) return Fail(io::ErrClosed());
    size_t got = 0;
    int rc = 0;
    int err = SSL_ERROR_NONE;
    bool pending = false;
    std::string failure;
    {
      MutexLock lock(ssl_mu_);
      ERR_clear_error();
      rc = SSL_read_ex(state_->ssl, buf, n, &got);
      if (rc != 1) err = SSL_get_error(state_->ssl, rc);
      if (rc != 1 && err == SSL_ERROR_SSL) failure = "tls: " + openSSLErrorText();
      pending = BIO_ctrl_pending(state_->wbio) > 0;
    }
    // Reading can make TLS answers (a key update, an alert) for the peer.
    if (pending) {
      auto flushed = flushOut();
      if (!flushed && rc != 1) return Fail(flushed.error());
    }
    if (rc == 1) return got;
    if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
    if (err != SSL_ERROR_WANT_READ) return Fail(failure.empty() ? "tls: read failed" : failure);
    // Many servers close without close_notify; the HTTP framing above us
    // tells a truncated answer apart, so this counts as the end.
    size_t fed = KES_TRY(feedIn());
    if (fed == 0) return size_t{0};
  }
}

Result<size_t> TlsConn::Write(const char* buf, size_t n) {
  if (closed_.load()) return Fail(io::ErrClosed());
  if (write_shut_.load()) return Fail("tls: write after shutdown");
  fiber::MutexLock wlock(write_mu_);
  size_t done = 0;
  std::string out;
  while (done < n) {
    size_t chunk = std::min(n - done, kMaxWriteChunk);
    {
      MutexLock lock(ssl_mu_);
      ERR_clear_error();
      size_t wrote = 0;
      if (SSL_write_ex(state_->ssl, buf + done, chunk, &wrote) != 1) {
        return Fail("tls: write failed: " + openSSLErrorText());
      }
      done += wrote;
      size_t pending = BIO_ctrl_pending(state_->wbio);
      out.resize(pending);
      int got = BIO_read(state_->wbio, out.data(), static_cast<int>(pending));
      out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    }
    size_t sent = 0;
    while (sent < out.size()) {
      auto w = transport_->Write(out.data() + sent, out.size() - sent);
      if (!w) return Fail(closed_.load() ? io::ErrClosed() : w.error());
      sent += *w;
    }
  }
  return n;
}

Status TlsConn::sendCloseNotify() {
  {
    MutexLock lock(ssl_mu_);
    ERR_clear_error();
    SSL_shutdown(state_->ssl);
    ERR_clear_error();
  }
  return flushOut();
}

Status TlsConn::Close() {
  if (closed_.exchange(true)) return Fail(io::ErrClosed());
  // No close_notify here: Close may come from any thread while a writer is
  // stuck on a full socket, and it must never wait. HTTP framing does not
  // need it.
  (void)transport_->Close();
  return Ok();
}

Status TlsConn::ShutdownWrite() {
  if (closed_.load()) return Fail(io::ErrClosed());
  if (write_shut_.exchange(true)) return Ok();
  KES_TRY(sendCloseNotify());
  return transport_->ShutdownWrite();
}

void TlsConn::SetReadDeadline(io::Deadline deadline) { transport_->SetReadDeadline(deadline); }
std::string TlsConn::LocalAddress() const { return transport_->LocalAddress(); }
std::string TlsConn::RemoteAddress() const { return transport_->RemoteAddress(); }

Result<std::shared_ptr<TlsConn>> Client(std::shared_ptr<io::Conn> transport, const ClientConfig& config,
                                        std::chrono::steady_clock::time_point deadline) {
  auto fail = [&](Error e) {
    (void)transport->Close();
    return std::unexpected(std::move(e));
  };
  // Verification is never skipped: without a name there is nothing to check.
  if (config.serverName.empty()) return fail(Error::New("tls: server name is empty"));
  auto ctx = contextFor(config);
  if (!ctx) return fail(ctx.error());

  auto state = std::make_unique<TlsConn::State>();
  state->ssl = SSL_new(ctx->get());
  if (state->ssl == nullptr) return fail(Error::New("tls: " + openSSLErrorText()));
  state->rbio = BIO_new(BIO_s_mem());
  state->wbio = BIO_new(BIO_s_mem());
  if (state->rbio == nullptr || state->wbio == nullptr) {
    BIO_free(state->rbio);
    BIO_free(state->wbio);
    return fail(Error::New("tls: out of memory"));
  }
  // An empty input BIO means "wait for more", never end of stream.
  BIO_set_mem_eof_return(state->rbio, -1);
  SSL_set_bio(state->ssl, state->rbio, state->wbio);
  SSL_set_connect_state(state->ssl);

  X509_VERIFY_PARAM* param = SSL_get0_param(state->ssl);
  const std::string& name = config.serverName;
  if (isIPAddress(name)) {
    std::string bare = name.substr(0, name.find('%'));
    if (X509_VERIFY_PARAM_set1_ip_asc(param, bare.c_str()) != 1) {
      return fail(Error::New("tls: invalid server address"));
    }
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1 ||
        SSL_set_tlsext_host_name(state->ssl, name.c_str()) != 1) {
      return fail(Error::New("tls: invalid server name"));
    }
  }

  std::shared_ptr<TlsConn> conn(new TlsConn(transport, std::move(state)));
  transport->SetReadDeadline(deadline);
  auto done = conn->handshake();
  if (!done) return fail(done.error());
  transport->SetReadDeadline(std::nullopt);
  return conn;
}

Result<std::shared_ptr<TlsConn>> Dial(std::string_view address, const ClientConfig& config,
                                      std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto tcp = KES_TRY(net::Dial(address, timeout));
  return Client(std::move(tcp), config, deadline);
}

}  // namespace kes::tls
