// The kinds whose run belongs to the dispatch itself: AgentPing, Calculated
// and Host. Their readers are installed in the global factory.
#pragma once

#include <cstdint>
#include <expected>

#include "collector/src/source/source.hpp"
#include "core/src/string/string_with_vars.hpp"

namespace va {

// AgentPing takes no arguments; its run reports "Not in a server context".
class AgentPingSource final : public SourceRecord {
 public:
  static std::expected<SourceRecordPtr, FieldError> from_args(Object source_args);
  SourceRecordPtr render(const VarScope& scope) const override;
  bool has_templates() const override { return false; }
  std::expected<void, SourceError> run(const VarScope& scope, MessageEmitter emitter) const override;
};

// A calculated item: its expression is parsed at each run (after its
// placeholders are expanded) and sent as an Expr event; the server evaluates it.
struct CalculatedArgs final : SourceRecord {
  StringWithVars expr;

  explicit CalculatedArgs(StringWithVars e) : expr(std::move(e)) {}
  static std::expected<SourceRecordPtr, FieldError> from_args(Object source_args);
  SourceRecordPtr render(const VarScope& scope) const override;
  std::expected<void, SourceError> run(const VarScope& scope, MessageEmitter emitter) const override;
};

enum class HostKind : uint8_t { NetworkInterfaceIn = 0, NetworkInterfaceOut };
enum class HostMode : uint8_t { Other = 0, Packets, Errors, Dropped };

// Host counters: read and kept, but the run reports nothing.
struct HostArgs final : SourceRecord {
  HostKind kind = HostKind::NetworkInterfaceIn;
  Text interface;
  HostMode mode = HostMode::Other;

  static std::expected<SourceRecordPtr, FieldError> from_args(Object source_args);
  static std::expected<HostArgs, FieldError> read(const Object& source_args);
  SourceRecordPtr render(const VarScope& scope) const override;
  bool has_templates() const override { return false; }
  std::expected<void, SourceError> run(const VarScope& scope, MessageEmitter emitter) const override;
};

}  // namespace va
