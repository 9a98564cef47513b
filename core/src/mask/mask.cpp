/*
 * Masks secrets in log text. The free helpers decide which keys and header names count as secret
 * and strip URL user-info from text, and DebugWriter builds every printed form on top of them. In
 * Masked mode value() walks down through arrays and objects, entries() swaps the values of secret
 * entries for ***, and every string passes through masked_quoted. In Plain mode the writer hands
 * off to the value's own debug form. depth_ is shared by all recursive calls and is kept balanced
 * by a scoped guard.
 */
#include "core/src/mask/mask.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "core/src/value/debug_quote.hpp"
#include "core/src/value/shortened.hpp"

namespace va {
namespace {

// Values built inside the agent have no depth limit; the masked walk
// recurses, so it stops at a depth no real data reaches (four times the
// deepest value the wire takes).
constexpr int kMaskedDepthLimit = 4 * 128;

// Only `hay` is lower-cased, so `needle` must already be lower case. An empty needle matches at
// position 0 of any text, even an empty one.
bool contains_ci(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    bool match = true;
    for (std::size_t j = 0; j < needle.size(); ++j) {
      if (std::tolower(static_cast<unsigned char>(hay[i + j])) != needle[j]) {
        match = false;
        break;
      }
    }
    if (match) return true;
  }
  return false;
}

// `lower` must already be lower case; only `a` is folded.
bool equals_ci(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != lower[i]) return false;
  }
  return true;
}

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

}  // namespace

bool is_secret_key(std::string_view key) {
  static constexpr std::array<std::string_view, 5> kWords = {"password", "community", "secret", "token",
                                                             "passphrase"};
  // This is a substring test, so keys such as "DB_Password" or "tokens" also count as secret.
  return std::any_of(kWords.begin(), kWords.end(), [&](std::string_view w) { return contains_ci(key, w); });
}

bool is_secret_header(std::string_view name) {
  return equals_ci(name, "authorization") || equals_ci(name, "proxy-authorization") ||
         equals_ci(name, "cookie");
}

std::string mask_url_userinfo(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  while ((pos = text.find("://", pos)) != std::string_view::npos) {
    // The scheme: letters, digits, + - . before "://", starting with a letter.
    std::size_t s = pos;
    while (s > 0 && is_scheme_char(text[s - 1])) --s;
    std::size_t authority = pos + 3;
    if (s == pos || !std::isalpha(static_cast<unsigned char>(text[s]))) {
      pos = authority;
      continue;
    }
    std::size_t end = authority;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
           !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '"' && text[end] != '\'') {
      ++end;
    }
    std::size_t at = text.substr(authority, end - authority).rfind('@');
    if (at != std::string_view::npos) {
      out.append(text.substr(copied, authority - copied));
      out += kMaskText;
      // copied is always at least 3 after a mask, so the check below that copied is 0 means
      // nothing was masked.
      copied = authority + at;  // keep the '@' and the host
    }
    // The search resumes after this authority, so an '@' in the path is never taken for user-info.
    pos = end;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

void DebugWriter::masked_quoted(std::string_view s) {
  // Masked whole first: a cut inside a URL must not leave its user-info.
  const std::string masked = mask_url_userinfo(s);
  std::string_view shown = masked;
  if (text_limit_ == 0 || shown.size() <= text_limit_) {
    write_debug_quoted(out_, shown);
    return;
  }
  // The start and the length, as error texts show a long argument.
  write_debug_quoted(out_, shown.substr(0, shown_start_length(shown, text_limit_)));
  // The note gives the length of the original text, not of the masked one.
  append_length_note(out_, s.size());
}

void DebugWriter::text(std::string_view s) {
  if (masked_) {
    masked_quoted(s);
  } else {
    write_debug_quoted(out_, s);
  }
}

void DebugWriter::value(const Value& v) {
  if (!masked_) {
    v.write_debug(out_);
    return;
  }
  // Past the limit the rest is cut short to "..." instead of recursing further.
  if (depth_ > kMaskedDepthLimit) {
    out_ += "...";
    return;
  }
  // The guard undoes the increment on every return path below.
  struct Level {
    int& depth;
    explicit Level(int& counter) : depth(counter) { ++depth; }
    ~Level() { --depth; }
  } level(depth_);
  switch (v.kind()) {
    case Value::Kind::String:
      out_ += "String(";
      masked_quoted(*v.as_str());
      out_ += ')';
      return;
    case Value::Kind::Object:
      out_ += "Object(";
      map(*v.as_object());
      out_ += ')';
      return;
    case Value::Kind::Array: {
      const Array& a = *v.as_array();
      out_ += "Array([";
      // Only a pair whose first element names a credential header counts. The second element is
      // masked whatever its kind, so ["Cookie", "a=b"] prints the name and then ***.
      bool header_pair = a.size() == 2 && a[0].as_str() && is_secret_header(*a[0].as_str());
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out_ += ", ";
        if (header_pair && i == 1) {
          out_ += kMaskText;
        } else {
          value(a[i]);
        }
      }
      out_ += "])";
      return;
    }
    // Other scalar kinds hold no text, so they print unmasked in their own form.
    default: v.write_debug(out_); return;
  }
}

void DebugWriter::entries(std::span<const std::pair<std::string_view, const Value*>> list) {
  out_ += '{';
  bool first = true;
  for (const auto& [key, val] : list) {
    if (!first) out_ += ", ";
    first = false;
    key_text(key);
    out_ += ": ";
    // Both checks apply, so a map entry keyed "Cookie" is masked as well as one keyed "api_token".
    if (masked_ && (is_secret_key(key) || is_secret_header(key))) {
      out_ += kMaskText;
    } else {
      value(*val);
    }
  }
  out_ += '}';
}

void DebugWriter::map(const Object& o) {
  std::vector<std::pair<std::string_view, const Value*>> list;
  list.reserve(o.size());
  for (const auto& e : o) list.emplace_back(e.key.view(), &e.value);
  entries(list);
}

void DebugWriter::key_text(std::string_view key) {
  std::string s = Value::from_string(key).debug();
  constexpr std::string_view prefix = "String(";
  // The text between "String(" and the final ')' is kept. If the debug form looks different, or
  // its payload is empty, the key is quoted directly instead.
  if (s.size() > prefix.size() + 1 && s.starts_with(prefix) && s.back() == ')') {
    out_.append(s, prefix.size(), s.size() - prefix.size() - 1);
  } else {
    write_debug_quoted(out_, key);
  }
}

void DebugWriter::text_list(std::span<const std::string> list) {
  out_ += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out_ += ", ";
    text(list[i]);
  }
  out_ += ']';
}

void DebugWriter::i64_list(std::span<const int64_t> list) {
  out_ += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out_ += ", ";
    out_ += std::to_string(list[i]);
  }
  out_ += ']';
}

std::string masked_debug(const Value& value) {
  std::string out;
  // These one-shot writers set no text limit, so texts print whole.
  DebugWriter(out, DebugMode::Masked).value(value);
  return out;
}

std::string masked_debug(const Object& map) {
  std::string out;
  DebugWriter(out, DebugMode::Masked).map(map);
  return out;
}

}  // namespace va
