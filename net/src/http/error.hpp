// The failure of an HTTP request. Its display text names the kind of
// failure, then " for url (<url>)" when it concerns a URL, then ": " and the
// cause. The URL shown never carries the user-info (name and password) that
// the item's URL may hold.
#pragma once

#include <cstdint>
#include <string>

namespace va::net::http {

class HttpError {
 public:
  enum class Kind : uint8_t {
    Builder = 0,   // the request could not be built
    Request,       // sending failed: resolution, connection, TLS, protocol
    Redirect,      // a redirect could not be followed
    Body,          // reading the response body failed
    BodyTooLarge,  // the response body passed the client's max_body_bytes
    Decode,        // the body could not be decoded
    Cancelled,     // the caller gave up (its deadline passed)
  };

  HttpError(Kind kind, std::string url, std::string cause)
      : kind_(kind), url_(std::move(url)), cause_(std::move(cause)) {}

  static HttpError builder(std::string cause, std::string url = {}) {
    return HttpError(Kind::Builder, std::move(url), std::move(cause));
  }

  Kind kind() const { return kind_; }
  // The URL the failure concerns (without user-info), or empty.
  const std::string& url() const { return url_; }
  const std::string& cause() const { return cause_; }

  // e.g. "error sending request for url (http://host/): Connection refused".
  std::string display() const;

 private:
  Kind kind_;
  std::string url_;
  std::string cause_;
};

}  // namespace va::net::http
