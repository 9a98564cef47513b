// The error of the binary wire encoding: every way a read can fail, plus the
// ways a write can. The texts are what log records show.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/src/util/display.hpp"

namespace va::wire {

class WireError {
 public:
  enum class Kind : uint8_t {
    // Reading.
    EndOfInput,           // a primitive needs more bytes than are left
    VarintTooLong,        // a varint did not end within 5 (32-bit) or 10 (64-bit) bytes
    InvalidBoolean,       // a boolean byte other than 0 and 1
    InvalidCharacter,     // a character of length 0 or above 4, or not UTF-8
    InvalidUtf8,          // a text that is not UTF-8
    InvalidOptionMarker,  // an option marker other than 0 and 1
    Rejected,             // well-formed bytes the type refuses
    // Writing.
    TextWriteFailed,  // a text form (a date-time) could not be produced
    TooDeep,          // a value nested deeper than any reader accepts
    TooLarge,         // the encoding passed its writer's limit (a frame's 8 MiB)
  };

  constexpr WireError(Kind kind) : kind_(kind) {}  // NOLINT: implicit, errors are built from kinds

  constexpr Kind kind() const { return kind_; }
  std::string_view text() const;
  std::string display() const { return std::string(text()); }

  friend constexpr bool operator==(WireError a, WireError b) { return a.kind_ == b.kind_; }
  friend constexpr bool operator==(WireError a, Kind b) { return a.kind_ == b; }

 private:
  Kind kind_;
};

// The variant name of a kind, e.g. "EndOfInput" (for diagnostic forms).
std::string_view kind_name(WireError::Kind kind);

template <typename T>
using Result = std::expected<T, WireError>;

// How deep values may nest on the wire: a Value inside 127 others is the
// deepest that is read or written.
inline constexpr int kMaxValueDepth = 128;

}  // namespace va::wire
