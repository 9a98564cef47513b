// The resolver's messages, as callers and their users have always read them
// (each behind "DNS resolution error: ").
#pragma once

#include <string_view>

namespace va::net::dns {

// Callers and their users match these texts word for word, so any edit changes what they read.
inline constexpr std::string_view kNameNotFound = "Domain name not found";
inline constexpr std::string_view kNoData = "DNS server returned answer with no data";
inline constexpr std::string_view kUnreachable = "Could not contact DNS servers";
inline constexpr std::string_view kTimedOut = "Timeout while contacting DNS servers";
inline constexpr std::string_view kBadName = "Misformatted domain name";
// This is the resolver's report when read_answer finds that a message does not read as a reply to
// its question.
inline constexpr std::string_view kBadReply = "Misformatted DNS reply";
// These three match the response codes that message.cpp groups as ServerFailure: 2, 4 and 5.
inline constexpr std::string_view kServerFailure = "DNS server returned general failure";
inline constexpr std::string_view kRefused = "DNS server refused query";
inline constexpr std::string_view kNotImplemented = "DNS server does not implement requested operation";
inline constexpr std::string_view kFormatError = "DNS server claims query was misformatted";
// Unlike the others, it starts in lower case.
inline constexpr std::string_view kAbandoned = "lookup abandoned";

}  // namespace va::net::dns
