// The Host kind: network-interface counters, read and kept, but the run
// reports nothing.
#pragma once

#include <cstdint>
#include <expected>

#include "collector/src/source/source.hpp"

namespace va {

enum class HostKind : uint8_t { NetworkInterfaceIn = 0, NetworkInterfaceOut };
enum class HostMode : uint8_t { Other = 0, Packets, Errors, Dropped };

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
