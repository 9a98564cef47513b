// The argument record shared by the TcpService and TcpServicePerf kinds:
// address, port and the service to check.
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

enum class NetService : uint8_t { Ssh = 0, Ldap, Smtp, Ftp, Http, Pop, Nntp, Imap, Tcp, Https, Telnet };

// Shared by TcpService and TcpServicePerf.
struct TcpServiceArgs {
  std::optional<StringWithVars> ip;
  std::optional<uint16_t> port;
  NetService service = NetService::Tcp;

  static std::expected<TcpServiceArgs, FieldError> from_args(Object source_args);
  TcpServiceArgs render(const VarScope& scope) const;
};

}  // namespace va
