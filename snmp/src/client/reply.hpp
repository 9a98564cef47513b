// Checking a v1/v2c reply against its request and reading its var-binds.
// Free of any I/O, so the fuzz target reads replies exactly as the client does.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "snmp/src/client/error.hpp"
#include "snmp/src/client/options.hpp"

namespace va::snmp {

struct CheckedReply {
  uint32_t error_status = 0;
  uint32_t error_index = 0;
  std::vector<VarBind> varbinds;
};

// In order: the reply parses, is a Response, carries the request's id and
// community; then every var-bind with its OID decoded. The error-status is
// returned for the caller to judge.
std::expected<CheckedReply, Error> check_reply(std::span<const uint8_t> datagram, int32_t id,
                                               std::string_view community);

}  // namespace va::snmp
