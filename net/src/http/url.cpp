/*
 * Parses absolute http and https URLs and resolves redirect locations against a base through
 * libcurl's URL handle, then reads the handle into a Url. Url::parse and Url::join each own a
 * fresh handle through UrlHandle and pass it to UrlReader::read. Read takes the scheme, the host
 * in ASCII form, the port with whether it is the scheme's default, and the decoded credentials,
 * and keeps as the URL's text the handle's URL with user-info, options and fragment removed. The
 * file also strips user-info from display text and builds HttpError's display string.
 */
#include "net/src/http/url.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <tuple>

#include "net/src/dns/query.hpp"
#include "net/src/http/error.hpp"

namespace va::net::http {

namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

// An absent part and a failed call both give nullopt; the library's buffer is copied, then
// released with curl_free.
std::optional<std::string> get_part(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

// A bad scheme, a missing scheme and malformed input all read as a relative URL, since parse has
// already checked for a "scheme:" prefix.
std::string cause_of(CURLUcode code) {
  switch (code) {
    case CURLUE_BAD_SCHEME:
    case CURLUE_NO_SCHEME:
    case CURLUE_MALFORMED_INPUT: return "relative URL without a base";
    case CURLUE_NO_HOST: return "empty host";
    case CURLUE_BAD_PORT_NUMBER: return "invalid port number";
    case CURLUE_UNSUPPORTED_SCHEME: return "URL scheme is not allowed";
    default: return curl_url_strerror(code);
  }
}

// Unknown schemes still parse, so read's scheme check is what rejects them, with its own message.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

}  // namespace

// Fills a Url from a parsed handle, checking scheme and host.
std::expected<Url, std::string> UrlReader::read(void* handle) {
  auto* h = static_cast<CURLU*>(handle);
  Url url;
  auto [text, scheme, host, port, default_port, credentials] =
      std::tie(url.text_, url.scheme_, url.host_, url.port_, url.default_port_, url.credentials_);
  auto s = get_part(h, CURLUPART_SCHEME);
  if (!s || (*s != "http" && *s != "https")) return std::unexpected("URL scheme is not allowed");
  scheme = *s;
  auto hs = get_part(h, CURLUPART_HOST);
  if (!hs || hs->empty()) return std::unexpected("empty host");
  // An internationalised host in its ASCII form, as it goes on the wire (the
  // lookup, the Host header, the TLS name), converted here: the library's own
  // conversion reads the process's locale, and the agent's is "C". A host
  // without an ASCII form stays as written and fails at its lookup.
  if (auto ascii = dns::ascii_name(*hs);
      ascii && *ascii != *hs && curl_url_set(h, CURLUPART_HOST, ascii->c_str(), 0) == CURLUE_OK) {
    hs = std::move(*ascii);
  }
  host = *hs;
  uint16_t fallback = scheme == "https" ? 443 : 80;
  port = fallback;
  default_port = true;
  // With CURLU_NO_DEFAULT_PORT the library gives no port when the port equals the scheme's
  // default, so the fallback stands.
  if (auto p = get_part(h, CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(p->data(), p->data() + p->size(), value);
    // The text must be all digits, end to end, and fit in 16 bits.
    if (ec != std::errc() || end != p->data() + p->size() || value > 65535) {
      return std::unexpected("invalid port number");
    }
    port = static_cast<uint16_t>(value);
    default_port = port == fallback;
  }
  credentials.reset();
  auto user = get_part(h, CURLUPART_USER, CURLU_URLDECODE);
  auto password = get_part(h, CURLUPART_PASSWORD, CURLU_URLDECODE);
  // One non-empty part is enough; a missing part becomes an empty string.
  if ((user && !user->empty()) || (password && !password->empty())) {
    credentials = Credentials{user.value_or(""), password.value_or("")};
  }
  // The text handed on and shown never carries the credentials.
  curl_url_set(h, CURLUPART_USER, nullptr, 0);
  curl_url_set(h, CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(h, CURLUPART_OPTIONS, nullptr, 0);
  curl_url_set(h, CURLUPART_FRAGMENT, nullptr, 0);
  auto full = get_part(h, CURLUPART_URL);
  if (!full) return std::unexpected("invalid URL");
  text = *full;
  return url;
}

std::expected<Url, std::string> Url::parse(std::string_view text) {
  UrlHandle h(curl_url());
  if (!h) return std::unexpected("out of memory");
  std::string owned(text);
  if (owned.find('\0') != std::string::npos) return std::unexpected("invalid URL");
  // A text without "scheme:" is relative: nothing completes it.
  auto colon = owned.find(':');
  auto slash = owned.find('/');
  // "host/a:b" has its slash before the colon, so it counts as relative.
  if (colon == std::string::npos || (slash != std::string::npos && slash < colon)) {
    return std::unexpected("relative URL without a base");
  }
  if (auto rc = curl_url_set(h.get(), CURLUPART_URL, owned.c_str(), kParseFlags); rc != CURLUE_OK) {
    return std::unexpected(cause_of(rc));
  }
  return UrlReader::read(h.get());
}

std::expected<Url, std::string> Url::join(std::string_view location) const {
  UrlHandle h(curl_url());
  if (!h) return std::unexpected("out of memory");
  // The base is re-read from text_, which has no user-info, so a relative location never inherits
  // the base's credentials.
  if (curl_url_set(h.get(), CURLUPART_URL, text_.c_str(), kParseFlags) != CURLUE_OK) {
    return std::unexpected("invalid base URL");
  }
  std::string owned(location);
  // An empty location is refused here, before it reaches the library.
  if (owned.empty() || owned.find('\0') != std::string::npos)
    return std::unexpected("invalid redirect location");
  if (auto rc = curl_url_set(h.get(), CURLUPART_URL, owned.c_str(), kParseFlags); rc != CURLUE_OK) {
    return std::unexpected(cause_of(rc));
  }
  return UrlReader::read(h.get());
}

std::string Url::authority() const {
  if (default_port_) return host_;
  return host_ + ":" + std::to_string(port_);
}

std::string redact_user_info(std::string_view text) {
  auto scheme_end = text.find("://");
  std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  auto end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  auto at = text.rfind('@', end - 1 < start ? start : end - 1);
  if (at == std::string_view::npos || at < start || at >= end) return std::string(text);
  return std::string(text.substr(0, start)) + std::string(text.substr(at + 1));
}

std::string HttpError::display() const {
  std::string out;
  switch (kind_) {
    case Kind::Builder: out = "builder error"; break;
    case Kind::Request: out = "error sending request"; break;
    case Kind::Redirect: out = "error following redirect"; break;
    case Kind::Body:
    // Both body kinds share one text; only the cause tells them apart.
    case Kind::BodyTooLarge: out = "request or response body error"; break;
    case Kind::Decode: out = "error decoding response body"; break;
    case Kind::Cancelled: out = "request cancelled"; break;
  }
  if (!url_.empty()) out += " for url (" + url_ + ")";
  if (!cause_.empty()) out += ": " + cause_;
  return out;
}

}  // namespace va::net::http
