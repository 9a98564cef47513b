// Secret masking for log records, and the writer that every debug printer of
// records builds on.
//
// The masked form prints *** in place of anything that may be a secret, at
// any depth:
//  - the value of a map entry whose key contains "password", "community",
//    "secret", "token" or "passphrase" (letters in any case), or whose key is
//    a header name that carries credentials (Authorization,
//    Proxy-Authorization, Cookie);
//  - the second element of a two-element array whose first element is such a
//    header name (header lists are arrays of name/value pairs);
//  - the user-info part of a URL inside any text ("http://***@host/").
// Only the text for the log changes; what is sent or stored is untouched.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/src/value/value.hpp"

namespace va {

enum class DebugMode { Plain, Masked };

inline constexpr std::string_view kMaskText = "***";

// Whether a map key names something secret (see above).
bool is_secret_key(std::string_view key);
// Whether a header name carries credentials (Authorization, Proxy-Authorization, Cookie).
bool is_secret_header(std::string_view name);
// `text` with the user-info of every URL in it replaced by ***.
std::string mask_url_userinfo(std::string_view text);

// Appends debug forms to `out`: texts quoted with escapes, values in their
// own debug form, maps as {"key": value, ...}. In Masked mode secrets print
// as *** (see above); in Plain mode everything prints as it is.
class DebugWriter {
 public:
  DebugWriter(std::string& out, DebugMode mode) : out_(out), masked_(mode == DebugMode::Masked) {}

  // From here on, in Masked mode, a text (alone or inside a value) longer
  // than `bytes` prints as its start and its length: "xxx"... (9437184 bytes).
  // A record of a packet that carries megabytes then costs little to build;
  // the Plain form stays whole.
  void shorten_texts_over(std::size_t bytes) { text_limit_ = bytes; }

  bool masked() const { return masked_; }
  std::string& out() { return out_; }

  void raw(std::string_view s) { out_ += s; }
  void text(std::string_view s);
  void value(const Value& v);
  void map(const Object& o);
  // A map given as its entries, printed in the order given.
  void entries(std::span<const std::pair<std::string_view, const Value*>> list);
  // A key in the same form as a String payload of the value's own debug
  // text, so that masked and plain records line up.
  void key_text(std::string_view key);
  // Lists as [a, b, ...]: texts as text() writes them, numbers in decimal.
  void text_list(std::span<const std::string> list);
  void i64_list(std::span<const int64_t> list);

 private:
  // The masked form of a text, shortened past text_limit_.
  void masked_quoted(std::string_view s);

  std::string& out_;
  bool masked_;
  int depth_ = 0;
  std::size_t text_limit_ = 0;  // 0: texts print whole
};

// A Value in its own debug form, masked.
std::string masked_debug(const Value& value);
// A map of arguments or a configuration group as {"key": Value, ...}, masked.
std::string masked_debug(const Object& map);

}  // namespace va
