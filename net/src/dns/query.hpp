// One DNS query and its reply (as a ping sends it): a domain name made ready
// for the wire (internationalised names converted to their ASCII form, else
// plain ASCII labels; the resolver asks its names in the same ASCII form), the
// query message (A records, class IN, recursion desired), and the check that
// a datagram is the reply to it: the same identifier, the response flag, and
// a message that reads as DNS from end to end.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace va::net::dns {

// The name as wire labels (length-prefixed, ending in the root label), or
// the reason it is no domain name. A final "." asks the same question.
std::expected<std::string, std::string> wire_name(std::string_view name);

// The name as it is asked on the wire, in dotted form: a name of ASCII bytes
// as it is, an internationalised one in its ASCII form ("bücher.test" is
// "xn--bcher-kva.test"; a final "." stays), or the reason it has none.
std::expected<std::string, std::string> ascii_name(std::string_view name);

// The wire labels of an ASCII name in its written form, as the C library
// writes a question: "\DDD" is the one byte of that decimal value, "\c" the
// byte c (a dot included), any other byte itself; a final "." asks the same
// name. The reason when it is no domain name (an empty label, a label over 63
// bytes, a name over 255, a bad escape).
std::expected<std::string, std::string> written_wire_name(std::string_view name);

// The query with identifier `id` for the wire name's A records.
std::string dns_query(uint16_t id, std::string_view wire);

// Whether `datagram` is a well-formed DNS response carrying identifier `id`.
// Linear in the datagram's size; never reads past its end.
bool is_reply_to(std::string_view datagram, uint16_t id);

}  // namespace va::net::dns
