// The failure of building a source's argument record from its argument map.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/src/util/display.hpp"

namespace va {

class FieldError {
 public:
  // Declaration order is fixed.
  enum class Kind : uint8_t { MissingField, EnumParse, BadFieldType, BadRegex, NotImplemented };

  static FieldError missing_field(std::string_view field) { return FieldError(Kind::MissingField, field); }
  static FieldError enum_parse() { return FieldError(Kind::EnumParse); }
  static FieldError bad_field_type() { return FieldError(Kind::BadFieldType); }
  static FieldError bad_regex() { return FieldError(Kind::BadRegex); }
  // Only the source factory gives it, for source kinds without an implementation.
  static FieldError not_implemented() { return FieldError(Kind::NotImplemented); }

  Kind kind() const { return kind_; }
  // The field name of MissingField; empty for the other kinds.
  const std::string& field() const { return field_; }

  std::string display() const;

  friend bool operator==(const FieldError&, const FieldError&) = default;

 private:
  explicit FieldError(Kind kind, std::string_view field = {}) : kind_(kind), field_(field) {}

  Kind kind_;
  std::string field_;
};

}  // namespace va
