// The answer a name server's reply gives to one question: the addresses of
// the type asked, owned by the name asked or by the end of its CNAME chain,
// in the reply's order, and how long they may be kept. The answer section is
// read once in its order, as the system's resolver reads it: a CNAME owned
// by the chain's end moves the end to its target, and an address counts when
// its owner is the end at that point. Records of any other type, class or
// owner, and addresses of another length, are passed over. Linear in the
// message's size and never reads past its end.
#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "net/src/dns/message.hpp"

namespace va::net::dns {

struct Answer {
  // The reply's response code (kRcodeNoError, 3 for a name that does not
  // exist, ...).
  uint8_t rcode = 0;
  std::vector<asio::ip::address> addresses;
  // The smallest TTL of the records that led to the addresses (the CNAMEs
  // followed included); 0 when there are none.
  uint32_t ttl = 0;
};

// The answer `message` gives to `question` (type A or AAAA, class IN);
// nothing when the message does not read as a DNS reply to it (the resolver
// reports "Misformatted DNS reply").
std::optional<Answer> read_answer(std::string_view message, const Question& question);

}  // namespace va::net::dns
