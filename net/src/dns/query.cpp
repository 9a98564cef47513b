/*
 * Turns names into DNS wire labels and checks whether a message is structurally a whole reply.
 * wire_name tries the libidn2 ASCII form first and falls back to the name as plain labels.
 * written_wire_name reads a written name with backslash escapes. ascii_name yields a text form,
 * and dns_query builds an A query. Errors come back as strings in std::expected. is_reply_to walks
 * every section with skip_name, and every read is bounded by the message's size.
 */
#include "net/src/dns/query.hpp"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

namespace va::net::dns {

namespace {

constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxWireName = 255;
// A name has at most 127 labels, so more pointers than that only loop.
constexpr int kMaxHops = 127;

std::expected<std::string, std::string> ascii_labels(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string wire;
  if (!name.empty()) {
    std::size_t start = 0;
    for (;;) {
      std::size_t dot = name.find('.', start);
      std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
      // A leading dot, "a..b", or two final dots leaves an empty label here.
      if (label.empty()) return std::unexpected(std::string("Malformed label: empty label"));
      if (label.size() > kMaxLabel) {
        return std::unexpected("Label bytes exceed 63: " + std::to_string(label.size()));
      }
      for (char c : label) {
        if (static_cast<unsigned char>(c) >= 0x80) {
          return std::unexpected(std::string("Malformed label: not ASCII"));
        }
      }
      wire += static_cast<char>(label.size());
      wire += label;
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  wire += '\0';
  // The limit counts each length byte and the final zero.
  if (wire.size() > kMaxWireName) {
    return std::unexpected("Domain name exceeds 255 bytes: " + std::to_string(wire.size()));
  }
  return wire;
}

// Reads a name at `pos` (following compression pointers only backwards, so
// every name ends); the position after it in the message.
bool skip_name(std::string_view m, std::size_t& pos) {
  std::size_t at = pos;
  bool jumped = false;
  std::size_t total = 0;
  int hops = 0;
  for (;;) {
    if (at >= m.size()) return false;
    const auto len = static_cast<unsigned char>(m[at]);
    if ((len & 0xC0) == 0xC0) {
      if (at + 1 >= m.size()) return false;
      // The low 14 bits of the two bytes give the offset.
      const std::size_t target = (std::size_t{len & 0x3Fu} << 8) | static_cast<unsigned char>(m[at + 1]);
      // Each jump must land before the pointer, so the walk always ends.
      if (target >= at || ++hops > kMaxHops) return false;
      // The caller's position moves past the first pointer only, since the name as written there
      // ends with it.
      if (!jumped) pos = at + 2;
      jumped = true;
      at = target;
      continue;
    }
    if ((len & 0xC0) != 0) return false;
    // Labels reached through pointers count as well, so no chain can add up to a name longer than
    // 255 bytes.
    total += len + 1;
    if (total > kMaxWireName) return false;
    if (len == 0) {
      if (!jumped) pos = at + 1;
      return true;
    }
    at += 1 + len;
  }
}

uint16_t u16(std::string_view m, std::size_t at) {
  return static_cast<uint16_t>((static_cast<unsigned char>(m[at]) << 8) |
                               static_cast<unsigned char>(m[at + 1]));
}

}  // namespace

namespace {

// The ASCII form the converter gives an internationalised name, if any. The
// converter reads a C string, so a name holding a null byte has none.
std::optional<std::string> idn_ascii(std::string_view name) {
  // libidn2 reads a C string, so a name holding a NUL byte would be cut short there; such names
  // get no converted form.
  std::string text(name);
  char* ascii = nullptr;
  if (text.find('\0') != std::string::npos ||
      idn2_to_ascii_8z(text.c_str(), &ascii, IDN2_NONTRANSITIONAL) != IDN2_OK || ascii == nullptr) {
    return std::nullopt;
  }
  // The converter's buffer is freed on return, after the copy below is made.
  std::unique_ptr<char, decltype(&std::free)> owned(ascii, &std::free);
  return std::string(ascii);
}

}  // namespace

std::expected<std::string, std::string> wire_name(std::string_view name) {
  // The internationalised form first; a name it refuses may still be plain
  // ASCII labels (an underscore, for instance).
  if (auto ascii = idn_ascii(name)) {
    // The converted form must still pass the label checks; if it fails, the name is tried as it
    // stands.
    if (auto wire = ascii_labels(*ascii)) return wire;
  }
  return ascii_labels(name);
}

std::expected<std::string, std::string> written_wire_name(std::string_view name) {
  if (name == ".") return std::string(1, '\0');
  std::string wire;
  std::string label;
  auto close_label = [&]() -> std::optional<std::string> {
    if (label.empty()) return std::string("Malformed label: empty label");
    if (label.size() > kMaxLabel) return "Label bytes exceed 63: " + std::to_string(label.size());
    wire += static_cast<char>(label.size());
    wire += label;
    label.clear();
    return std::nullopt;
  };
  for (std::size_t at = 0; at < name.size(); ++at) {
    char c = name[at];
    if (c == '.') {
      if (auto error = close_label()) return std::unexpected(std::move(*error));
      // A final "." ends the name; an empty label anywhere else was refused.
      if (at + 1 == name.size()) break;
      continue;
    }
    // "\." keeps a dot inside a label, and "\DDD" is a decimal byte. For example, "a\.b.c" gives
    // the labels "a.b" and "c", and "\065" gives "A".
    if (c == '\\') {
      if (++at == name.size()) return std::unexpected(std::string("Malformed label: bad escape"));
      c = name[at];
      if (c >= '0' && c <= '9') {
        if (at + 2 >= name.size() || name[at + 1] < '0' || name[at + 1] > '9' || name[at + 2] < '0' ||
            name[at + 2] > '9')
          return std::unexpected(std::string("Malformed label: bad escape"));
        const int value = (c - '0') * 100 + (name[at + 1] - '0') * 10 + (name[at + 2] - '0');
        // Three digits can reach 999, so "\256" and above are refused.
        if (value > 255) return std::unexpected(std::string("Malformed label: bad escape"));
        c = static_cast<char>(value);
        at += 2;
      }
    }
    label += c;
    // Bounded as it grows: no label worth keeping is longer.
    if (label.size() > kMaxLabel)
      return std::unexpected("Label bytes exceed 63: " + std::to_string(label.size()));
  }
  // A name with no final "." closes its last label here. An empty name closes none and gives the
  // root.
  if (!label.empty()) {
    if (auto error = close_label()) return std::unexpected(std::move(*error));
  }
  wire += '\0';
  if (wire.size() > kMaxWireName) {
    return std::unexpected("Domain name exceeds 255 bytes: " + std::to_string(wire.size()));
  }
  return wire;
}

std::expected<std::string, std::string> ascii_name(std::string_view name) {
  // A name that is all ASCII comes back unchanged, with no label checks.
  if (std::ranges::all_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(name);
  }
  if (auto ascii = idn_ascii(name)) return std::move(*ascii);
  return std::unexpected(std::string("Malformed label: not ASCII"));
}

std::string dns_query(uint16_t id, std::string_view wire) {
  std::string q;
  q += static_cast<char>(id >> 8);
  q += static_cast<char>(id & 0xFF);
  q += '\x01';  // a standard query, recursion desired
  q += '\x00';
  q += std::string_view("\x00\x01\x00\x00\x00\x00\x00\x00", 8);  // one question
  q += wire;
  // This always asks for type A, class IN, whatever the name.
  q += std::string_view("\x00\x01\x00\x01", 4);  // type A, class IN
  return q;
}

bool is_reply_to(std::string_view m, uint16_t id) {
  // A message shorter than the 12-byte header cannot hold the counts.
  if (m.size() < 12) return false;
  if (u16(m, 0) != id) return false;
  if ((static_cast<unsigned char>(m[2]) & 0x80) == 0) return false;  // not a response
  const std::size_t questions = u16(m, 4);
  // The answer, authority and additional counts are summed; they reach at most 196605, so the sum
  // cannot overflow.
  const std::size_t records = std::size_t{u16(m, 6)} + u16(m, 8) + u16(m, 10);
  std::size_t pos = 12;
  for (std::size_t i = 0; i < questions; ++i) {
    if (!skip_name(m, pos) || pos + 4 > m.size()) return false;
    pos += 4;
  }
  for (std::size_t i = 0; i < records; ++i) {
    if (!skip_name(m, pos) || pos + 10 > m.size()) return false;
    const std::size_t rdlength = u16(m, pos + 8);
    pos += 10;
    // Checked before adding, so the data of a record never runs past the message's end.
    if (pos + rdlength > m.size()) return false;
    pos += rdlength;
  }
  return true;
}

}  // namespace va::net::dns
