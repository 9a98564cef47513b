// Keeping the values of secret configuration variables out of log records.
//
// A variable is secret when its name contains "password", "community",
// "secret", "token" or "passphrase" (letters in any case), the rule of the
// masked diagnostic forms. A run's error text may quote what a template made
// of such a variable (a parse error shows the expression's line), so the
// records that print error texts pass them through mask_secret_values; only
// the log text changes, the Error event keeps the text as it is.
#pragma once

#include <string>
#include <string_view>

#include "core/src/vars/vars.hpp"

namespace va {

bool is_secret_name(std::string_view name);

// `text` with every occurrence of the value of a secret variable that the
// scope can see (its overrides and every group of the item) replaced by ***.
std::string mask_secret_values(std::string_view text, const VarScope& scope);

}  // namespace va
