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
    // Ended by the reading's budget (see JsonBudget): never for a reading
    // without one.
    OutOfMemory,
    Stopped,
  };

  Code code;
  std::size_t line = 1;
  std::size_t column = 0;

  // The reason alone, e.g. "trailing comma".
  std::string_view reason() const;
  // The reason with its place, e.g. "trailing comma at line 1 column 4".
  std::string display() const;
};

// What a JSON reading may build, and until when: its caller's accounting.
// The reader counts what the value it builds holds (its texts, its
// containers and the buffers it fills on the way) and reports the whole
// before it grows by much, and every so many values, when it also asks
// whether to stop. A reading without a budget counts nothing and costs
// nothing more.
class JsonBudget {
 public:
  // The value being read holds about `bytes` in all from now on (more or
  // fewer than last reported); false refuses them, and the reading fails
  // with OutOfMemory.
  virtual bool hold(std::size_t bytes) = 0;
  // True ends the reading with Stopped.
  virtual bool must_stop() = 0;

 protected:
  ~JsonBudget() = default;
};

}  // namespace va
