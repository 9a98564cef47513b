#include "net/src/dns/message.hpp"

#include "net/src/dns/query.hpp"

namespace va::net::dns {

namespace {

constexpr std::size_t kHeader = 12;
constexpr std::size_t kMaxWireName = 255;

uint16_t u16(std::string_view m, std::size_t at) {
  return static_cast<uint16_t>((static_cast<unsigned char>(m[at]) << 8) |
                               static_cast<unsigned char>(m[at + 1]));
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The uncompressed name at the start of the question section (lower-cased)
// and the position after it; nothing when it is compressed, cut short or
// too long.
std::optional<std::string> question_name(std::string_view m, std::size_t& pos) {
  std::string name;
  for (;;) {
    if (pos >= m.size()) return std::nullopt;
    const auto len = static_cast<unsigned char>(m[pos]);
    if ((len & 0xC0) != 0) return std::nullopt;
    if (pos + 1 + len > m.size() || name.size() + 1 + len > kMaxWireName) return std::nullopt;
    name += static_cast<char>(len);
    for (std::size_t i = 0; i < len; ++i) name += lower(m[pos + 1 + i]);
    pos += 1 + len;
    if (len == 0) return name;
  }
}

// The one question of `m` (a message of any kind) and the position after it.
std::optional<Question> first_question(std::string_view m, std::size_t& end) {
  if (m.size() < kHeader || u16(m, 4) != 1) return std::nullopt;
  std::size_t pos = kHeader;
  auto name = question_name(m, pos);
  if (!name || pos + 4 > m.size()) return std::nullopt;
  Question q{.id = u16(m, 0), .type = u16(m, pos), .qclass = u16(m, pos + 2), .name = std::move(*name)};
  end = pos + 4;
  return q;
}

}  // namespace

std::optional<Question> read_query(std::string_view query) {
  std::size_t end = 0;
  auto q = first_question(query, end);
  if (!q || (static_cast<unsigned char>(query[2]) & 0x80) != 0) return std::nullopt;
  return q;
}

ReplyKind read_reply(std::string_view message, const Question& question) {
  std::size_t end = 0;
  auto q = first_question(message, end);
  if (!q || q->id != question.id || (static_cast<unsigned char>(message[2]) & 0x80) == 0 ||
      q->type != question.type || q->qclass != question.qclass || q->name != question.name) {
    return ReplyKind::Unrelated;
  }
  // A truncated reply may end anywhere after its question.
  if ((static_cast<unsigned char>(message[2]) & 0x02) != 0) return ReplyKind::Truncated;
  if (!is_reply_to(message, question.id)) return ReplyKind::Unrelated;
  switch (static_cast<unsigned char>(message[3]) & 0x0F) {
    case 2:  // server failure
    case 4:  // not implemented
    case 5:  // refused
      return ReplyKind::ServerFailure;
    default: return ReplyKind::Answer;
  }
}

std::string write_query(uint16_t id, std::string_view wire_name, uint16_t type) {
  std::string q;
  q.reserve(kHeader + wire_name.size() + 4);
  q += static_cast<char>(id >> 8);
  q += static_cast<char>(id & 0xFF);
  q += '\x01';  // a standard query, recursion desired
  q += '\x00';
  q += std::string_view("\x00\x01\x00\x00\x00\x00\x00\x00", 8);  // one question
  q += wire_name;
  q += static_cast<char>(type >> 8);
  q += static_cast<char>(type & 0xFF);
  q += std::string_view("\x00\x01", 2);  // class IN
  return q;
}

std::string empty_reply(std::string_view query, uint8_t rcode) {
  std::size_t end = 0;
  if (!first_question(query, end)) return {};
  std::string reply(query.substr(0, end));
  // A response to the same operation, recursion desired as asked; recursion
  // available; one question and no records.
  reply[2] = static_cast<char>(0x80 | (static_cast<unsigned char>(query[2]) & 0x79));
  reply[3] = static_cast<char>(0x80 | (rcode & 0x0F));
  for (std::size_t at = 6; at < kHeader; ++at) reply[at] = 0;
  return reply;
}

}  // namespace va::net::dns
