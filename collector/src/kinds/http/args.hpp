// The Http kind's argument record: URL, method, optional headers and body.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "core/src/value/value.hpp"
#include "core/src/vars/field_error.hpp"
#include "core/src/vars/render.hpp"
#include "core/src/vars/string_with_vars.hpp"
#include "core/src/vars/vars.hpp"

namespace va {

enum class HttpMethod : uint8_t { Get = 0, Post, Put, Delete, Head };

// headers and body stay optional after rendering: the run turns absent headers into an empty list,
// but passes an absent body on as no body at all.
struct HttpArgs {
  StringWithVars url;
  std::optional<std::vector<TemplatePair>> headers;
  std::optional<StringWithVars> body;
  // Get is the default; from_args always overwrites it with the method read.
  HttpMethod method = HttpMethod::Get;

  static std::expected<HttpArgs, FieldError> from_args(Object source_args);
  HttpArgs render(const VarScope& scope) const;
};

}  // namespace va
