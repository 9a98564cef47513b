// The WebCertificate kind's argument record: address, port and the domain
// name to present. It has no templates.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "core/src/value/value.hpp"
#include "core/src/vars/field_error.hpp"
#include "core/src/vars/render.hpp"
#include "core/src/vars/string_with_vars.hpp"
#include "core/src/vars/vars.hpp"

namespace va {

// No templates: the record is used as read.
struct WebCertificateArgs {
  Text address;
  uint16_t port = 443;
  std::optional<Text> domain;

  static std::expected<WebCertificateArgs, FieldError> from_args(Object source_args);
  WebCertificateArgs render(const VarScope&) const { return *this; }
};

}  // namespace va
