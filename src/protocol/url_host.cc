#include "protocol/url_host.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <idn2.h>

#include <memory>

#include "base/strings.h"

namespace kes {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

bool unsafeByte(unsigned char c) { return c <= 0x20 || c == 0x7f || c == '\\'; }

// Lower case and no trailing dot: "Example.COM." and "example.com" are one host.
std::string tidyHost(std::string host) {
  host = ToLower(host);
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  return host;
}

// The host as written between "://" (and any user information) and the
// path: a percent-escape there would be decoded into another host than the
// one shown.
std::string_view writtenHost(std::string_view url) {
  std::string_view rest = url.substr(url.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest;
}

// IDNA 2008 with the UTS 46 mapping (which also folds case and
// normalises to NFC, as every resolver does for host names).
Result<std::string> asciiHost(const std::string& host) {
  bool ascii = true;
  for (unsigned char c : host) ascii = ascii && c < 0x80;
  if (ascii) return host;
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(host.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK || out == nullptr) return Fail(fmt::format("url host is not a valid name: {}", idn2_strerror(rc)));
  std::string s(out);
  idn2_free(out);
  return s;
}

}  // namespace

Result<URLHostParts> ParseURLHost(std::string_view url) {
  for (unsigned char c : url)
    if (unsafeByte(c)) return Fail("url holds white space, a control character or a backslash");
  if (url.find("://") == std::string_view::npos) return Fail("url has no scheme");
  if (writtenHost(url).find('%') != std::string_view::npos) return Fail("url host holds a percent escape");
  CurlUrl handle(curl_url());
  if (!handle) return Fail("out of memory");
  const std::string text(url);
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return Fail(fmt::format("invalid url: {}", ToLower(curl_url_strerror(rc))));
  URLHostParts out;
  out.scheme = ToLower(part(handle.get(), CURLUPART_SCHEME).value_or(""));
  auto raw = part(handle.get(), CURLUPART_HOST);
  if (!raw || raw->empty()) return Fail("url has no host");
  out.host = tidyHost(KES_TRY(asciiHost(*raw)));
  out.port = part(handle.get(), CURLUPART_PORT);
  out.userinfo = part(handle.get(), CURLUPART_USER).has_value() || part(handle.get(), CURLUPART_PASSWORD).has_value();
  return out;
}

Result<URLHostParts> CanonicalHost(std::string_view host) {
  if (host.empty()) return Fail("host is empty");
  for (char c : host)
    if (c == '/' || c == '@' || c == '?' || c == '#') return Fail("host holds a character a host cannot have");
  auto parts = KES_TRY_WRAP(ParseURLHost(fmt::format("http://{}/", host)), "invalid host");
  parts.scheme.clear();
  return parts;
}

}  // namespace kes
