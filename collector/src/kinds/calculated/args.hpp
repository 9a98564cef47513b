// The Calculated kind: its expression is parsed at each run (after its
// placeholders are expanded) and sent as an Expr event; the server evaluates it.
#pragma once

#include <expected>

#include "collector/src/source/source.hpp"
#include "core/src/vars/string_with_vars.hpp"

namespace va {

struct CalculatedArgs final : SourceRecord {
  StringWithVars expr;

  explicit CalculatedArgs(StringWithVars e) : expr(std::move(e)) {}
  static std::expected<SourceRecordPtr, FieldError> from_args(Object source_args);
  SourceRecordPtr render(const VarScope& scope) const override;
  std::expected<void, SourceError> run(const VarScope& scope, MessageEmitter emitter) const override;
};

}  // namespace va
