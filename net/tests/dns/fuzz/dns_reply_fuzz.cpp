// libFuzzer target for the DNS side of `dns.ping` and the resolver. The input
// is taken three times: as a datagram, whose check must answer only for its
// own identifier and only for a response; as a message the resolver reads
// (a query read back, a reply read against a question: only a response to
// that identifier and question is ever taken, and the empty reply made for a
// query reads as its answer); and as a domain name, whose wire form must be
// labels of 1 to 63 bytes within 255 bytes (an ASCII name keeping its labels,
// case aside) and whose query, marked as a response, must pass the check; the
// resolver's query of that name must read back as its question (identifier,
// type, class IN, the name lower-cased) and be answered by its own reply
// alone, and the input as a reply to that question is taken only when it
// carries its identifier; and as a name as written, escapes and all, whose
// labels must be as bounded.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/tests/support/fuzz_check.hpp"
#include "net/src/dns/message.hpp"
#include "net/src/dns/query.hpp"

namespace {

using va::fuzz::fail;

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The name the wire labels spell, dotted; empty when they do not parse.
std::string dotted(std::string_view wire, bool& ok) {
  std::string name;
  std::size_t pos = 0;
  ok = false;
  while (pos < wire.size()) {
    const auto len = static_cast<unsigned char>(wire[pos]);
    if (len == 0) {
      ok = pos + 1 == wire.size();
      return name;
    }
    if (len > 63 || pos + 1 + len > wire.size()) return name;
    if (!name.empty()) name += '.';
    name.append(wire.substr(pos + 1, len));
    pos += 1 + len;
  }
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace va::net::dns;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (input.size() >= 2) {
    const auto id = static_cast<uint16_t>(static_cast<unsigned char>(input[0]) << 8 |
                                          static_cast<unsigned char>(input[1]));
    if (is_reply_to(input, id) && (input.size() < 12 || (static_cast<unsigned char>(input[2]) & 0x80) == 0))
      fail("a datagram that is no response passes the check");
    if (is_reply_to(input, static_cast<uint16_t>(id ^ 0x5a5a)))
      fail("a datagram passes the check for another identifier");
  }

  // The input as a reply to a fixed question, and to its own question.
  const Question fixed{.id = 0x1234, .type = kTypeA, .qclass = 1, .name = std::string("\4test\0", 6)};
  const ReplyKind to_fixed = read_reply(input, fixed);
  if (to_fixed != ReplyKind::Unrelated &&
      (input.size() < 12 || (static_cast<unsigned char>(input[2]) & 0x80) == 0 || input[0] != 0x12 ||
       input[1] != 0x34))
    fail("a message that is no response to the identifier is read as a reply");
  if (to_fixed == ReplyKind::Answer && !is_reply_to(input, 0x1234))
    fail("an answer taken that is no well-formed message");
  if (auto question = read_query(input)) {
    if (question->name.size() > 255) fail("a question name beyond 255 bytes");
    if (read_reply(input, *question) != ReplyKind::Unrelated) fail("a query read as its own reply");
    const std::string answer = empty_reply(input, kRcodeNoError);
    if (read_reply(answer, *question) != ReplyKind::Answer)
      fail("the empty answer made for a query is not its answer");
    const std::string failure = empty_reply(input, kRcodeServerFailure);
    if (read_reply(failure, *question) != ReplyKind::ServerFailure)
      fail("the server failure made for a query is not read as one");
    Question other = *question;
    other.id = static_cast<uint16_t>(other.id ^ 1);
    if (read_reply(answer, other) != ReplyKind::Unrelated) fail("a reply taken for another identifier");
  }

  // The name as written (escapes read): labels of 1 to 63 bytes within 255.
  if (auto written = written_wire_name(input)) {
    bool read_back = false;
    (void)dotted(*written, read_back);
    if (!read_back || written->size() > 255) fail("a written name that does not read back as labels");
  }

  auto wire = wire_name(input);
  if (!wire) {
    if (wire.error().empty()) fail("a refused name without a reason");
    return 0;
  }
  if (wire->size() > 255) fail("a wire name beyond 255 bytes");
  bool ok = false;
  std::string name = dotted(*wire, ok);
  if (!ok) fail("a wire name that does not read back as labels");
  bool ascii = true;
  for (char c : input) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string_view asked = input.ends_with('.') ? input.substr(0, input.size() - 1) : input;
    bool same = asked.size() == name.size();
    for (std::size_t i = 0; same && i < name.size(); ++i) same = lower(asked[i]) == lower(name[i]);
    if (!same) fail("an ASCII name gives the wire labels of another name");
  }
  std::string reply = dns_query(0x1234, *wire);
  reply[2] = static_cast<char>(reply[2] | 0x80);
  if (!is_reply_to(reply, 0x1234)) fail("our own query, marked as a response, fails the check");

  const auto id = static_cast<uint16_t>(size * 0x9E37u);
  const uint16_t type = (size & 1) != 0 ? kTypeAaaa : kTypeA;
  const std::string query = write_query(id, *wire, type);
  auto asked = read_query(query);
  if (!asked) fail("the resolver's query does not read back as a question");
  if (asked->id != id || asked->type != type || asked->qclass != 1)
    fail("the query reads back as another question");
  std::string lowered = *wire;
  for (char& c : lowered) c = lower(c);
  if (asked->name != lowered) fail("the query's name reads back as another name");
  if (read_reply(empty_reply(query, kRcodeNoError), *asked) != ReplyKind::Answer)
    fail("the empty answer to the resolver's query is not its answer");
  Question other_type = *asked;
  other_type.type = type == kTypeA ? kTypeAaaa : kTypeA;
  if (read_reply(empty_reply(query, kRcodeNoError), other_type) != ReplyKind::Unrelated)
    fail("an answer taken for another type");
  if (read_reply(input, *asked) != ReplyKind::Unrelated &&
      (input.size() < 12 || static_cast<uint16_t>(static_cast<unsigned char>(input[0]) << 8 |
                                                  static_cast<unsigned char>(input[1])) != id))
    fail("a message taken as the reply to a question of another identifier");
  return 0;
}
