/*
 * Turns a WireError kind into text in two ways. text() gives the sentence that log records show,
 * and kind_name gives the enumerator's spelling for diagnostic forms. Each switch handles every
 * Kind and has no default, so a new kind needs a case in both.
 */
#include "protocol/src/wire/error.hpp"

namespace va::wire {

std::string_view WireError::text() const {
  switch (kind_) {
    case Kind::EndOfInput: return "Hit the end of buffer, expected more data";
    case Kind::VarintTooLong: return "Varint did not terminate within its maximum length";
    case Kind::InvalidBoolean: return "Found a bool that wasn't 0 or 1";
    case Kind::InvalidCharacter: return "Found an invalid unicode char";
    case Kind::InvalidUtf8: return "Tried to parse invalid utf-8";
    case Kind::InvalidOptionMarker: return "Found an Option discriminant that wasn't 0 or 1";
    case Kind::Rejected: return "Deserialization of the value failed";
    case Kind::TextWriteFailed: return "Writing the text form of a value failed";
    case Kind::TooDeep: return "Value nested too deeply to be encoded";
    case Kind::TooLarge: return "Encoded packet is larger than a frame can carry";
  }
  // Reached only for a value outside the enumerators, such as one cast from an arbitrary byte,
  // because every named kind returns above.
  return "Unknown wire error";
}

std::string_view kind_name(WireError::Kind kind) {
  switch (kind) {
    case WireError::Kind::EndOfInput: return "EndOfInput";
    case WireError::Kind::VarintTooLong: return "VarintTooLong";
    case WireError::Kind::InvalidBoolean: return "InvalidBoolean";
    case WireError::Kind::InvalidCharacter: return "InvalidCharacter";
    case WireError::Kind::InvalidUtf8: return "InvalidUtf8";
    case WireError::Kind::InvalidOptionMarker: return "InvalidOptionMarker";
    case WireError::Kind::Rejected: return "Rejected";
    case WireError::Kind::TextWriteFailed: return "TextWriteFailed";
    case WireError::Kind::TooDeep: return "TooDeep";
    case WireError::Kind::TooLarge: return "TooLarge";
  }
  // Same fallback as text(), for a kind value that no enumerator names.
  return "Unknown";
}

}  // namespace va::wire
