// URLs as the HTTP client takes them: absolute, scheme http or https, with a
// host. Any user-info is split off at parsing: the name and password travel
// only as the request's basic credentials, and every text of a `Url` (what
// the client hands to the transfer, what errors show) is free of them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace va::net::http {

struct Credentials {
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded, possibly empty
};

class Url {
 public:
  friend struct UrlReader;
  // The cause of the failure on error (never containing the text itself).
  static std::expected<Url, std::string> parse(std::string_view text);

  // `location` (absolute or relative) resolved against this URL, with the
  // same checks as parse.
  std::expected<Url, std::string> join(std::string_view location) const;

  // Normalised URL without user-info, e.g. "http://[::1]:8080/a?b"; an
  // internationalised host in its ASCII form ("xn--bcher-kva.test").
  const std::string& text() const { return text_; }
  const std::string& scheme() const { return scheme_; }
  // Host as written in a URL (an IPv6 literal keeps its brackets), an
  // internationalised name in its ASCII form.
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  // host, plus ":port" when it is not the scheme's default.
  std::string authority() const;
  // scheme, host and effective port: credentials go only to the same origin.
  bool same_origin(const Url& other) const {
    return scheme_ == other.scheme_ && host_ == other.host_ && port_ == other.port_;
  }
  const std::optional<Credentials>& credentials() const { return credentials_; }
  void set_credentials(std::optional<Credentials> credentials) { credentials_ = std::move(credentials); }

 private:
  std::string text_;
  std::string scheme_;
  std::string host_;
  uint16_t port_ = 0;
  bool default_port_ = true;
  std::optional<Credentials> credentials_;
};

struct UrlReader {
  static std::expected<Url, std::string> read(void* curl_url_handle);
};

// The text of a URL with any user-info removed, for messages about a URL
// that did not parse (best effort; never shows "user:password@").
std::string redact_user_info(std::string_view text);

}  // namespace va::net::http
