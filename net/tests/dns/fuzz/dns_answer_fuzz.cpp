// libFuzzer target for the reading of a reply's answer. The input's first
// byte picks the type asked (A or AAAA); the rest is the message, asked
// about its own question when it has one (so that the records are read),
// else about a fixed one. Whatever the bytes: no read past the end, nothing
// but addresses of the type asked, no more of them than the answer section
// has records, and a TTL only when there are addresses.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/tests/support/fuzz_check.hpp"
#include "net/src/dns/answers.hpp"

namespace {

using va::fuzz::fail;

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The message's own question name as uncompressed wire labels, lower-cased.
std::string own_name(std::string_view m) {
  std::string name;
  std::size_t pos = 12;
  while (pos < m.size()) {
    const auto len = static_cast<unsigned char>(m[pos]);
    if (len > 63 || pos + 1 + len > m.size()) return {};
    name += static_cast<char>(len);
    for (std::size_t i = 0; i < len; ++i) name += lower(m[pos + 1 + i]);
    pos += 1 + len;
    if (len == 0) return name;
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace va::net::dns;
  if (size < 1) return 0;
  const uint16_t type = (data[0] & 1) != 0 ? kTypeAaaa : kTypeA;
  const std::string_view message(reinterpret_cast<const char*>(data) + 1, size - 1);
  Question question{.id = 0, .type = type, .qclass = 1, .name = std::string("\4test\0", 6)};
  if (message.size() >= 12) {
    question.id = static_cast<uint16_t>(static_cast<unsigned char>(message[0]) << 8 |
                                        static_cast<unsigned char>(message[1]));
    if (auto name = own_name(message); !name.empty()) question.name = name;
  }
  const auto answer = read_answer(message, question);
  if (!answer) return 0;
  if (message.size() < 12 || message.size() > 65535) fail("an answer read from no DNS message");
  const std::size_t records = static_cast<std::size_t>(static_cast<unsigned char>(message[6]) << 8 |
                                                       static_cast<unsigned char>(message[7]));
  if (answer->addresses.size() > records) fail("more addresses than records");
  if (answer->rcode != (static_cast<unsigned char>(message[3]) & 0x0F)) fail("another response code");
  if (answer->rcode != 0 && !answer->addresses.empty()) fail("addresses from an answer that is no success");
  if (answer->addresses.empty() && answer->ttl != 0) fail("a TTL without addresses");
  if (answer->ttl > 0x7FFFFFFFu) fail("a TTL past 2^31 - 1");
  for (const auto& address : answer->addresses) {
    if (address.is_v4() != (type == kTypeA)) fail("an address of the type not asked");
  }
  return 0;
}
