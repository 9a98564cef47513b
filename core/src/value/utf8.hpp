// UTF-8 checks and the lossy decoding used for byte strings: every maximal
// invalid subsequence becomes one U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace va {

// Length of the valid UTF-8 prefix of `bytes` (== bytes.size() when valid).
std::size_t utf8_valid_prefix(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) {
  return utf8_valid_prefix(bytes) == bytes.size();
}

void append_utf8_lossy(std::string& out, std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);

// Decodes one scalar at `pos` of valid UTF-8 text; advances `pos`.
char32_t utf8_next(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t cp);

}  // namespace va
