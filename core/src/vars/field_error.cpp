/*
 * Turns a FieldError into its message text. Only MissingField adds data, which is the field name.
 */
#include "core/src/vars/field_error.hpp"

namespace va {

std::string FieldError::display() const {
  switch (kind_) {
    case Kind::MissingField: return "Missing field: " + field_;
    case Kind::EnumParse: return "Enum parse error";
    case Kind::BadFieldType: return "Bad field type";
    case Kind::BadRegex: return "Bad regular expression";
    case Kind::NotImplemented: return "not yet implemented";
  }
  // This is reached only when kind_ holds no listed enumerator, and it gives the empty text.
  return {};
}

}  // namespace va
