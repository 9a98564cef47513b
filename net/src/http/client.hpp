// The HTTP client of the probes and scripts: requests over libcurl's multi
// interface, driven by one asio event loop that serves every request of the
// process (socket readiness and timers, no thread per request).
//
// What goes out is exactly what the caller asked for: the method, the URL's
// path, the header "Host", the caller's headers in list order with lower-case
// names (empty values kept), "accept: */*" unless the caller gives an accept
// header, and "content-length" when there is a body. Nothing else: no user
// agent, no content type for a body, no "Expect: 100-continue", no content
// encoding. Without TLS the client speaks HTTP/1.1; over TLS it offers h2 and
// http/1.1. Proxies come from the environment variables only (http_proxy,
// https_proxy, all_proxy, no_proxy).
//
// Names (the URL's, a proxy's) are looked up as the system's resolver reads
// them (net/src/dns/system_names.hpp: hosts file, search list), never by the
// transfer library: a cancelled transfer drops its lookup at once, so
// a name server that does not answer costs each transfer its own deadline
// and holds no other transfer. TLS and the Host header keep the URL's name.
//
// Redirects are followed here (at most `max_redirects`), only to http and
// https; credentials (the URL's user-info and the caller's authorization and
// cookie headers) never go to another origin. Every request opens its own
// connection and closes it when done: nothing carries over between requests.
//
//   auto client = HttpClient::create({});
//   auto request = client->prepare(Method::Get, "http://host/", {}, std::nullopt);
//   auto response = co_await client->send(std::move(*request));
//
// `send` is cancellable through asio's per-operation cancellation (what
// va::async::with_timeout uses): the transfer is removed and its connection
// closed.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/util/growth_charge.hpp"
#include "net/src/http/error.hpp"
#include "net/src/http/url.hpp"

namespace va::net {
class Resolver;
}

namespace va::net::http {

enum class Method : uint8_t { Get = 0, Post, Put, Delete, Head, Patch };
std::string_view method_token(Method method);

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

inline constexpr std::size_t kDefaultMaxBody = 16u * 1024u * 1024u;

struct ClientOptions {
  // False accepts any server certificate (the service probes).
  bool verify_certificates = true;
  int max_redirects = 10;
  // A larger response body fails the request instead of filling memory.
  std::size_t max_body_bytes = kDefaultMaxBody;
  // When set, the body's buffer is charged here as it grows (on the
  // transfer thread); a refusal fails the request as a body too large.
  std::shared_ptr<GrowthCharge> body_charge;
  // Looks the names up; unset, `system_resolver()` (tests point this at
  // their own).
  std::shared_ptr<Resolver> resolver;
};

// A request whose URL and headers passed the checks of `prepare`.
struct PreparedRequest {
  Method method = Method::Get;
  Url url;
  std::vector<Header> headers;  // names in lower case
  std::optional<std::string> body;
};

struct Response {
  long status = 0;
  std::vector<Header> headers;  // of the final response; names in lower case
  std::string body;             // empty when the body was not read
  std::string url;              // the final URL, without user-info

  // The first value of a header (name in lower case).
  std::optional<std::string_view> header(std::string_view name) const;
  // The body decoded to text by its charset (see charset.hpp).
  std::string text() const;
};

// Whether `send` reads the body or ends at the final response's head.
enum class ReadBody : bool { No = false, Yes = true };

class HttpClient {
 public:
  // Fails when the transfer library cannot be set up.
  static std::expected<HttpClient, HttpError> create(ClientOptions options = {});

  const ClientOptions& options() const { return options_; }

  // Checks the URL (absolute, http or https, with a host) and the headers
  // (names are tokens, values without control characters other than tab):
  // failures are builder errors.
  std::expected<PreparedRequest, HttpError> prepare(Method method, std::string_view url,
                                                    std::vector<Header> headers,
                                                    std::optional<std::string> body) const;

  // Sends the request and follows redirects. Any status is a response; only
  // transport, redirect and body failures are errors.
  asio::awaitable<std::expected<Response, HttpError>> send(PreparedRequest request,
                                                           ReadBody read_body = ReadBody::Yes) const;

 private:
  explicit HttpClient(ClientOptions options) : options_(options) {}
  ClientOptions options_;
};

// Stops the loop that drives every transfer and joins its thread (the
// agent's run, at its end). Transfers not finished by then never finish.
void stop_transfers();

// Valid header name (an RFC 9110 token) and value (no control character
// other than tab).
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

// "host" or "[v6]" as a URL's authority writes it: IPv6 literals get brackets.
std::string url_host(std::string_view host);

}  // namespace va::net::http
