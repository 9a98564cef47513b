/*
 * Trims Unicode white space from both ends of a node-id text and decodes what remains as hex into
 * a transport::NodeId. Each UTF-8 sequence is decoded without failing, so a malformed byte only
 * stops the trimming.
 */
#include "agent/src/connect/node_id.hpp"

#include <fmt/format.h>

namespace va::agent {
namespace {

// Matches the code points listed here: the ASCII controls 0x09 to 0x0D, space, NEL, no-break space
// and the Unicode space separators and line and paragraph separators.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the UTF-8 sequence starting at `pos`; `len` is its length (1 for a
// malformed byte, which is then never white space).
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[pos]);
  // The lead byte gives the length (0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4). A
  // stray continuation byte or 0xF8 and above gets 0, as does a sequence cut off by the end of the
  // text.
  std::size_t need = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (need == 0 || pos + need > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t c = need == 1 ? b : need == 2 ? (b & 0x1F) : need == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t i = 1; i < need; ++i) {
    auto cb = static_cast<unsigned char>(s[pos + i]);
    if ((cb & 0xC0) != 0x80) {
      len = 1;
      return 0xFFFD;
    }
    // Example: C2 A0 starts with c = 0x02, and (0x02 << 6) | 0x20 gives U+00A0, the no-break
    // space, which is trimmed.
    c = (c << 6) | (cb & 0x3F);
  }
  len = need;
  return c;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t len = 1;
    if (!is_unicode_space(decode_at(text, start, len))) break;
    start += len;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last sequence.
    std::size_t pos = end - 1;
    while (pos > start && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80 && end - pos < 4) --pos;
    std::size_t len = 1;
    char32_t c = decode_at(text, pos, len);
    if (pos + len != end || !is_unicode_space(c)) break;
    end = pos;
  }
  return text.substr(start, end - start);
}

std::expected<transport::NodeId, NodeIdError> parse_node_id(std::string_view text) {
  auto bytes = transport::decode_hex(trim_unicode_space(text));
  if (!bytes) return std::unexpected(NodeIdError{bytes.error()});
  // Any length other than NodeId::size is refused before from_bytes, which gets the final check of
  // the bytes.
  if (bytes->size() != transport::NodeId::size) {
    return std::unexpected(NodeIdError{fmt::format("Expected 32 bytes, got {}", bytes->size())});
  }
  auto id = transport::NodeId::from_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  if (!id) return std::unexpected(NodeIdError{id.error().display()});
  return *id;
}

}  // namespace va::agent
