// The resolver's own handling of the messages it carries for its DNS
// library: a query read back (its identifier and question), a datagram or
// TCP message checked as the reply to it, and an empty reply made for a
// question that is answered without asking (or never answered). Every reader
// is bounded by the message it is given and never reads past its end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace va::net::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeAaaa = 28;
inline constexpr uint8_t kRcodeNoError = 0;
inline constexpr uint8_t kRcodeServerFailure = 2;

// A query: one question, its name in uncompressed labels.
struct Question {
  uint16_t id = 0;
  uint16_t type = 0;
  uint16_t qclass = 0;
  // The name's wire labels, lower-cased for comparison.
  std::string name;
};

// The question of `query`, or nothing when it is not a query of one
// question with an uncompressed name.
std::optional<Question> read_query(std::string_view query);

enum class ReplyKind : uint8_t {
  // Not a reply to the question (another identifier or question, no
  // response, or no well-formed message).
  Unrelated,
  // The server's answer, whatever it says (addresses, no such name, no data).
  Answer,
  // The server could not or would not answer (server failure, not
  // implemented, refused): the next server is asked.
  ServerFailure,
  // The reply did not fit a datagram: the question goes again over TCP.
  Truncated,
};

// What `message` is to `question`.
ReplyKind read_reply(std::string_view message, const Question& question);

// The query with identifier `id` for the records of `type` (class IN) of the
// name `wire_name` (wire labels), recursion desired.
std::string write_query(uint16_t id, std::string_view wire_name, uint16_t type);

// A reply to `query` (a message read_query takes) with no records and the
// response code `rcode`.
std::string empty_reply(std::string_view query, uint8_t rcode);

}  // namespace va::net::dns
