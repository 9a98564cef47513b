// A WMI property value in a portable form of our own, and its conversion to
// a Value. The COM side (where one exists) fills a WmiVariant; everything
// after that is platform-free.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace va {

struct WmiVariant {
  struct Empty {};
  struct Null {};
  // An embedded object or another interface pointer; `description` says what
  // it was (class name, interface name) for the error text.
  struct EmbeddedObject {
    std::string description;
  };
  struct Interface {
    std::string description;
  };
  using Array = std::vector<WmiVariant>;

  std::variant<Empty, Null, std::string, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t,
               uint64_t, float, double, bool, Array, EmbeddedObject, Interface>
      data;

  // Debug rendering used inside the "Invalid variant" error text.
  std::string debug() const;
};

struct WmiError {
  enum class Code : uint8_t { NanFloat, InvalidVariant };
  Code code;
  std::string variant_debug;  // for InvalidVariant

  std::string display() const;
};

}  // namespace va
