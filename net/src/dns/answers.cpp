#include "net/src/dns/answers.hpp"

#include <algorithm>
#include <array>

namespace va::net::dns {

namespace {

constexpr std::size_t kHeader = 12;
constexpr std::size_t kMaxMessage = 65535;
constexpr std::size_t kMaxWireName = 255;
// No name of at most 255 bytes needs more jumps than it has labels; a
// pointer that leads only to another pointer would otherwise let a small
// message cost a long walk for every record.
constexpr int kMaxJumps = 128;
constexpr uint16_t kTypeCname = 5;
constexpr uint16_t kClassIn = 1;

uint16_t u16(std::string_view m, std::size_t at) {
  return static_cast<uint16_t>((static_cast<unsigned char>(m[at]) << 8) |
                               static_cast<unsigned char>(m[at + 1]));
}

// A TTL; one with its top bit set is read as 0 (a negative value from an
// old server), never as a wait of decades.
uint32_t ttl_at(std::string_view m, std::size_t at) {
  const uint32_t ttl = (uint32_t{u16(m, at)} << 16) | u16(m, at + 2);
  return ttl > 0x7FFFFFFFu ? 0 : ttl;
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The name at `pos` as lower-cased wire labels, compression pointers
// followed (each must point before the place it was found, so no walk
// loops), and `pos` moved past the name as written there; nothing when it is
// cut short, too long or its pointers lead nowhere.
std::optional<std::string> read_name(std::string_view m, std::size_t& pos) {
  std::string name;
  std::size_t at = pos;
  std::optional<std::size_t> after;
  int jumps = 0;
  for (;;) {
    if (at >= m.size()) return std::nullopt;
    const auto len = static_cast<unsigned char>(m[at]);
    if ((len & 0xC0) == 0xC0) {
      if (at + 1 >= m.size() || ++jumps > kMaxJumps) return std::nullopt;
      const std::size_t target = ((len & 0x3F) << 8) | static_cast<unsigned char>(m[at + 1]);
      if (target >= at) return std::nullopt;
      if (!after) after = at + 2;
      at = target;
      continue;
    }
    if ((len & 0xC0) != 0) return std::nullopt;
    if (at + 1 + len > m.size() || name.size() + 1 + len > kMaxWireName) return std::nullopt;
    name += static_cast<char>(len);
    for (std::size_t i = 0; i < len; ++i) name += lower(m[at + 1 + i]);
    at += 1 + len;
    if (len == 0) break;
  }
  pos = after ? *after : at;
  return name;
}

}  // namespace

std::optional<Answer> read_answer(std::string_view message, const Question& question) {
  const std::string_view m = message;
  if (m.size() < kHeader || m.size() > kMaxMessage) return std::nullopt;
  if (u16(m, 0) != question.id || (static_cast<unsigned char>(m[2]) & 0x80) == 0 || u16(m, 4) != 1) {
    return std::nullopt;
  }
  std::size_t pos = kHeader;
  auto asked = read_name(m, pos);
  if (!asked || pos + 4 > m.size()) return std::nullopt;
  if (*asked != question.name || u16(m, pos) != question.type || u16(m, pos + 2) != question.qclass) {
    return std::nullopt;
  }
  pos += 4;

  Answer answer;
  answer.rcode = static_cast<uint8_t>(static_cast<unsigned char>(m[3]) & 0x0F);
  // Only an answer that says the name exists carries addresses.
  if (answer.rcode != kRcodeNoError) return answer;

  // One pass over the answer section in its order, as the system's
  // resolver reads it: a CNAME owned by the chain's end moves the end to its
  // target, and an address of the type asked counts only when it is owned
  // by the end at that point (so a record before the CNAME that leads to
  // its owner is not taken). Each record is read once: no chain can loop,
  // and the longest is as long as the section (2,000 links in 64 KB
  // resolve, as they do for the system).
  const std::size_t count = u16(m, 6);
  const std::size_t size = question.type == kTypeA ? 4 : question.type == kTypeAaaa ? 16 : 0;
  std::string end = question.name;
  uint32_t ttl = UINT32_MAX;
  for (std::size_t i = 0; i < count; ++i) {
    auto owner = read_name(m, pos);
    if (!owner || pos + 10 > m.size()) return std::nullopt;
    const uint16_t type = u16(m, pos);
    const uint16_t rclass = u16(m, pos + 2);
    const uint32_t record_ttl = ttl_at(m, pos + 4);
    const std::size_t length = u16(m, pos + 8);
    const std::size_t data = pos + 10;
    if (data + length > m.size()) return std::nullopt;
    pos = data + length;
    if (type == kTypeCname) {
      // Every CNAME's target must be a name within its data (bytes after
      // it are let be), whoever owns it: the system's resolver refuses a
      // reply with one that is not.
      std::size_t at = data;
      auto target = read_name(m, at);
      if (!target || at > data + length) return std::nullopt;
      if (rclass != kClassIn || *owner != end) continue;
      end = std::move(*target);
      ttl = std::min(ttl, record_ttl);
      continue;
    }
    if (rclass != kClassIn || *owner != end) continue;
    // Only the type asked; a record whose data is not an address of that
    // type is no address and is passed over, as the system passes it over.
    if (type != question.type || size == 0 || length != size) continue;
    if (size == 4) {
      asio::ip::address_v4::bytes_type bytes;
      std::copy_n(m.data() + data, 4, bytes.data());
      answer.addresses.emplace_back(asio::ip::address_v4(bytes));
    } else {
      asio::ip::address_v6::bytes_type bytes;
      std::copy_n(m.data() + data, 16, bytes.data());
      answer.addresses.emplace_back(asio::ip::address_v6(bytes));
    }
    ttl = std::min(ttl, record_ttl);
  }
  answer.ttl = answer.addresses.empty() ? 0 : ttl;
  return answer;
}

}  // namespace va::net::dns
