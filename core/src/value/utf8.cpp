/*
 * Validates and lossily decodes UTF-8 by the rules of sequence_at, which every check, walk and
 * decoder here shares. They therefore all agree on where an invalid subpart starts and how long it
 * is. utf8_lossy_size and write_utf8_lossy make the same walk, so the writer fills exactly the
 * predicted size. Also encodes and decodes single scalars and trims Unicode white space.
 */
#include "core/src/value/utf8.hpp"

#include <cstring>

#include <cstdint>

namespace va {
namespace {

// Length of the well-formed sequence at `i`, or 0 with `bad` set to the
// length of the maximal invalid subpart (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b0 = uint8_t(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t need;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k < need; ++k) {
    // A sequence cut off by the end of the text stops here, so its bad length counts only the
    // bytes present.
    if (i + k >= s.size()) break;
    const auto b = uint8_t(s[i + k]);
    const uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  if (k == need) return need;
  // bad counts the bytes before the first that does not fit. For E0 80, 80 is below A0, so k is 1
  // and only the lead is replaced; the 80 is then judged on its own.
  bad = k;
  return 0;
}

}  // namespace

std::size_t utf8_valid_prefix(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Texts are mostly ASCII: skip eight such bytes at a time.
    while (bytes.size() - i >= 8) {
      uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i == bytes.size()) break;
    if (uint8_t(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t n = sequence_at(bytes, i, bad);
    // The index of the first byte of the first invalid sequence.
    if (n == 0) return i;
    i += n;
  }
  return i;
}

std::optional<std::size_t> utf8_error_length(std::string_view bytes, std::size_t index) {
  if (index >= bytes.size()) return std::nullopt;
  std::size_t bad = 0;
  if (sequence_at(bytes, index, bad) != 0) return 0;  // a valid sequence: no error here
  const auto lead = uint8_t(bytes[index]);
  // A possible lead whose following bytes all fit but are cut off by the end. For example, E2 82
  // at the end gives nullopt, while E2 41 gives 1.
  if (lead >= 0xC2 && lead <= 0xF4 && index + bad >= bytes.size()) return std::nullopt;
  return bad;
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  append_utf8_lossy_part(out, bytes, bytes.size());
}

namespace {

// Calls valid(run) for each valid run of `bytes` and invalid() for each
// maximal invalid subsequence, in order.
template <typename Valid, typename Invalid>
void walk_lossy(std::string_view bytes, Valid valid, Invalid invalid) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // utf8_valid_prefix stops exactly where sequence_at fails, so bad is at least 1 and every pass
    // advances.
    const std::size_t run = utf8_valid_prefix(bytes.substr(i));
    if (run != 0) valid(bytes.substr(i, run));
    i += run;
    if (i == bytes.size()) break;
    std::size_t bad = 0;
    sequence_at(bytes, i, bad);
    invalid();
    i += bad;
  }
}

}  // namespace

std::size_t utf8_lossy_size(std::string_view bytes) {
  std::size_t size = 0;
  walk_lossy(
      bytes, [&](std::string_view run) { size += run.size(); }, [&] { size += 3; });
  return size;
}

void write_utf8_lossy(char* out, std::string_view bytes) {
  walk_lossy(
      bytes,
      [&](std::string_view run) {
        std::memcpy(out, run.data(), run.size());
        out += run.size();
      },
      [&] {
        std::memcpy(out, "\xEF\xBF\xBD", 3);
        out += 3;
      });
}

std::size_t append_utf8_lossy_part(std::string& out, std::string_view bytes, std::size_t max) {
  std::size_t i = 0;
  // The i == 0 case takes one sequence even when max is 0, so each call makes progress. The last
  // sequence may end up to three bytes past max.
  while (i < bytes.size() && (i < max || i == 0)) {
    std::size_t bad = 0;
    const std::size_t n = sequence_at(bytes, i, bad);
    if (n != 0) {
      out.append(bytes.data() + i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return i;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(out, bytes);
  return out;
}

char32_t utf8_next(std::string_view s, std::size_t& pos) {
  const auto b0 = uint8_t(s[pos]);
  // The length comes from the lead byte alone, on the premise of valid text; a sequence cut by the
  // end is decoded from the bytes present.
  std::size_t n = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (pos + n > s.size()) n = s.size() - pos;
  char32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (uint8_t(s[pos + k]) & 0x3F);
  pos += n;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  // The branch follows the value's range, e.g. U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

namespace {

// Length of the white-space character at the start of `s` (0 if none).
std::size_t white_space_prefix(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  // 0x09..0x0D are tab, line feed, vertical tab, form feed and carriage return.
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // NEL, NBSP
  if (s.size() >= 3) {
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the white-space character at the end of `s` (0 if none).
std::size_t white_space_suffix(std::string_view s) {
  // White-space characters here take at most three bytes. Shorter endings are tried first; a
  // continuation byte is never ASCII space, so a one-byte match cannot be the end of a longer
  // character.
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    if (white_space_prefix(tail) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  while (std::size_t n = white_space_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = white_space_suffix(text)) text.remove_suffix(n);
  return text;
}

}  // namespace va
