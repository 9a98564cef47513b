// DNS replies built for the tests of their readers: a header, one question,
// and answer records whose owner and data are written as given (names as
// dotted text, or raw bytes for compression pointers and broken records).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/src/dns/message.hpp"

namespace va::net::dns::test {

inline void put16(std::string& m, uint16_t v) {
  m += static_cast<char>(v >> 8);
  m += static_cast<char>(v & 0xFF);
}

inline void put32(std::string& m, uint32_t v) {
  put16(m, static_cast<uint16_t>(v >> 16));
  put16(m, static_cast<uint16_t>(v & 0xFFFF));
}

// "a.b" (or "a.b.") as wire labels; "" and "." are the root.
inline std::string wire(std::string_view dotted) {
  std::string out;
  while (!dotted.empty() && dotted != ".") {
    const std::size_t dot = dotted.find('.');
    const std::string_view label = dotted.substr(0, dot);
    out += static_cast<char>(label.size());
    out.append(label);
    dotted.remove_prefix(dot == std::string_view::npos ? dotted.size() : dot + 1);
  }
  out += '\0';
  return out;
}

inline Question question_for(std::string_view dotted, uint16_t type, uint16_t id = 0x4242) {
  std::string name = wire(dotted);
  for (char& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return Question{.id = id, .type = type, .qclass = 1, .name = name};
}

class Reply {
 public:
  // A response to `q` (its name written as `asked`, which may differ in
  // case) with `rcode`; records are added after.
  explicit Reply(const Question& q, uint8_t rcode = 0, std::string_view asked = {}) {
    put16(m_, q.id);
    m_ += static_cast<char>(0x81);
    m_ += static_cast<char>(0x80 | rcode);
    put16(m_, 1);
    put16(m_, 0);
    put16(m_, 0);
    put16(m_, 0);
    m_ += asked.empty() ? q.name : wire(asked);
    put16(m_, q.type);
    put16(m_, q.qclass);
  }
  // A record whose owner is `raw_owner` (wire bytes as they are).
  Reply& raw(std::string_view raw_owner, uint16_t type, uint32_t ttl, std::string_view data,
             uint16_t rclass = 1) {
    m_.append(raw_owner);
    put16(m_, type);
    put16(m_, rclass);
    put32(m_, ttl);
    put16(m_, static_cast<uint16_t>(data.size()));
    m_.append(data);
    const auto count = static_cast<uint16_t>(
        ((static_cast<unsigned char>(m_[6]) << 8) | static_cast<unsigned char>(m_[7])) + 1);
    m_[6] = static_cast<char>(count >> 8);
    m_[7] = static_cast<char>(count & 0xFF);
    return *this;
  }
  Reply& a(std::string_view owner, std::string_view four, uint32_t ttl = 300) {
    return raw(wire(owner), kTypeA, ttl, four);
  }
  Reply& aaaa(std::string_view owner, std::string_view sixteen, uint32_t ttl = 300) {
    return raw(wire(owner), kTypeAaaa, ttl, sixteen);
  }
  Reply& cname(std::string_view owner, std::string_view target, uint32_t ttl = 300) {
    return raw(wire(owner), 5, ttl, wire(target));
  }
  // The offset of the question's name, for compression pointers.
  static constexpr uint16_t kQuestionName = 12;
  std::string& bytes() { return m_; }
  const std::string& str() const { return m_; }

 private:
  std::string m_;
};

inline std::string pointer(uint16_t offset) {
  return {static_cast<char>(0xC0 | (offset >> 8)), static_cast<char>(offset & 0xFF)};
}

}  // namespace va::net::dns::test
