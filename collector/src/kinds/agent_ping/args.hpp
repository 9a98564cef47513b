// The AgentPing kind: no arguments; only a server answers agent pings, so
// its run reports "Not in a server context".
#pragma once

#include <expected>

#include "collector/src/source/source.hpp"

namespace va {

class AgentPingSource final : public SourceRecord {
 public:
  static std::expected<SourceRecordPtr, FieldError> from_args(Object source_args);
  SourceRecordPtr render(const VarScope& scope) const override;
  bool has_templates() const override { return false; }
  std::expected<void, SourceError> run(const VarScope& scope, MessageEmitter emitter) const override;
};

}  // namespace va
