// Display text for error and value types: a type with a `display()` member
// returning its user-facing text can be formatted with fmt's "{}".
#pragma once

#include <fmt/format.h>
#include <concepts>
#include <string>

namespace va {

template <typename T>
concept HasDisplay = requires(const T& t) {
  { t.display() } -> std::convertible_to<std::string>;
};

}  // namespace va

template <va::HasDisplay T>
struct fmt::formatter<T> : fmt::formatter<std::string> {
  template <typename Ctx>
  auto format(const T& value, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(value.display(), ctx);
  }
};
