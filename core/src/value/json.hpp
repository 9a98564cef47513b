// The error of the JSON reader: one of a fixed set of reasons and the place
// (line from 1, byte column within the line, 0 before its first byte) where
// the reader stopped. Also the escaping of a JSON string's contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace va {

// Appends `s` with JSON's string escapes, without the quotes; bytes of 0x80
// and above are copied as they are (valid UTF-8 stays valid).
void put_json_escaped(std::string& out, std::string_view s);

// Nesting budget of the JSON reader: 127 nested arrays or objects read, 128 do not.
inline constexpr int kJsonDepthBudget = 128;

struct JsonError {
  enum class Code : uint8_t {
    EofWhileParsingList,
    EofWhileParsingObject,
    EofWhileParsingString,
    EofWhileParsingValue,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    ExpectedSomeIdent,
    ExpectedSomeValue,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    InvalidUnicodeCodePoint,
    ControlCharacterWhileParsingString,
    KeyMustBeAString,
    LoneLeadingSurrogateInHexEscape,
    TrailingComma,
    TrailingCharacters,
    UnexpectedEndOfHexEscape,
    RecursionLimitExceeded,
  };

  Code code;
  std::size_t line = 1;
  std::size_t column = 0;

  // The reason alone, e.g. "trailing comma".
  std::string_view reason() const;
  // The reason with its place, e.g. "trailing comma at line 1 column 4".
  std::string display() const;
};

}  // namespace va
