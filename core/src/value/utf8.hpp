// UTF-8 checks and the lossy decoding used for byte strings: every maximal
// invalid subsequence becomes one U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace va {

// Length of the valid UTF-8 prefix of `bytes` (== bytes.size() when valid).
std::size_t utf8_valid_prefix(std::string_view bytes);

// Whether every byte is below 0x80. Reads eight bytes at a time; the last
// word overlaps the one before it rather than ending in a byte loop.
inline bool is_ascii(std::string_view bytes) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  uint64_t word = 0;
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&word, p + i, 8);
      if (word & kHigh) return false;
    }
    std::memcpy(&word, p + n - 8, 8);
    return (word & kHigh) == 0;
  }
  if (n >= 4) {
    uint32_t head = 0, tail = 0;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    return ((head | tail) & 0x80808080u) == 0;
  }
  uint8_t any = 0;
  for (std::size_t i = 0; i < n; ++i) any |= static_cast<uint8_t>(p[i]);
  return any < 0x80;
}

// Texts are mostly ASCII: those are settled inline, the rest by the full check.
inline bool is_valid_utf8(std::string_view bytes) {
  return is_ascii(bytes) || utf8_valid_prefix(bytes) == bytes.size();
}

// For text whose valid prefix ends at `index`: the length of the invalid
// sequence there, or nullopt when the text ends inside a sequence that more
// bytes could still complete (0 should the sequence at `index` be valid).
std::optional<std::size_t> utf8_error_length(std::string_view bytes, std::size_t index);

void append_utf8_lossy(std::string& out, std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);
// The length of utf8_lossy(bytes), known before it is built: each
// replacement takes three bytes, so an invalid text may triple.
std::size_t utf8_lossy_size(std::string_view bytes);
// Writes utf8_lossy(bytes) to `out`, which has room for utf8_lossy_size(bytes).
void write_utf8_lossy(char* out, std::string_view bytes);
// Appends the lossy decoding of a prefix of `bytes` of whole sequences, at
// least one byte and about `max` bytes long (a sequence is never cut);
// returns how many bytes of `bytes` it took. For writing a long text in parts.
std::size_t append_utf8_lossy_part(std::string& out, std::string_view bytes, std::size_t max);

// `text` without Unicode white space (the White_Space property: tab to
// carriage return, space, NEL, NBSP, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000) at either end. Bytes that are not UTF-8 are never
// white space.
std::string_view trim_unicode_space(std::string_view text);

// Decodes one scalar at `pos` of valid UTF-8 text; advances `pos`.
char32_t utf8_next(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t cp);

}  // namespace va
