// The kinds of source the server may name for an item. The numeric value of
// each kind is its index on the wire, so the order below must never change.
// Some kinds are known by name only: the factory refuses them until a reader
// and a run function exist for them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace va {

enum class SourceType : uint8_t {
  AgentPing = 0,
  Calculated = 1,
  Dependent = 2,
  Docker = 3,
  External = 4,
  Host = 5,
  Http = 6,
  IcmpPing = 7,
  IcmpPingTime = 8,
  IcmpPingLoss = 9,
  JavaScript = 10,
  LogFile = 11,
  LogFileCount = 12,
  Lua = 13,
  Mqtt = 14,
  MySql = 15,
  Oracle = 16,
  PostgreSql = 17,
  Snmp = 18,
  Ssh = 19,
  Systemd = 20,
  TcpService = 21,
  TcpServicePerf = 22,
  Telnet = 23,
  WebCertificate = 24,
};

inline constexpr std::size_t kSourceTypeCount = 25;

inline constexpr std::array<std::string_view, kSourceTypeCount> kSourceTypeNames = {
    "AgentPing",  "Calculated",     "Dependent",    "Docker",         "External", "Host",         "Http",
    "IcmpPing",   "IcmpPingTime",   "IcmpPingLoss", "JavaScript",     "LogFile",  "LogFileCount", "Lua",
    "Mqtt",       "MySql",          "Oracle",       "PostgreSql",     "Snmp",     "Ssh",          "Systemd",
    "TcpService", "TcpServicePerf", "Telnet",       "WebCertificate",
};

// The variant name, e.g. "IcmpPingTime".
constexpr std::string_view source_type_name(SourceType type) {
  return kSourceTypeNames[static_cast<std::size_t>(type)];
}

constexpr uint64_t source_type_index(SourceType type) {
  return static_cast<uint64_t>(type);
}

// The kind at a wire index; nullopt for an index past the last kind.
constexpr std::optional<SourceType> source_type_from_index(uint64_t index) {
  if (index >= kSourceTypeCount) return std::nullopt;
  return static_cast<SourceType>(index);
}

// The kind whose variant name is exactly `name` (case-sensitive).
constexpr std::optional<SourceType> source_type_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kSourceTypeCount; ++i) {
    if (kSourceTypeNames[i] == name) return static_cast<SourceType>(i);
  }
  return std::nullopt;
}

}  // namespace va
