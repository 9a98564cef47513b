/*
 * Reads the argument record shared by TcpService and TcpServicePerf: the service by name, then the
 * address template and the optional port. Only the address is rendered; the service and port stay
 * as read.
 */
#include "collector/src/kinds/tcp_service/args.hpp"

#include <string_view>
#include <utility>

#include "core/src/vars/args.hpp"

namespace va {

namespace {

// This is a linear, case-sensitive match over the eleven names. Any other text, including a
// lowercase form such as "ssh", gives nullopt.
std::optional<NetService> net_service_from_name(std::string_view name) {
  static constexpr std::pair<std::string_view, NetService> kNames[] = {
      {"Ssh", NetService::Ssh},     {"Ldap", NetService::Ldap},     {"Smtp", NetService::Smtp},
      {"Ftp", NetService::Ftp},     {"Http", NetService::Http},     {"Pop", NetService::Pop},
      {"Nntp", NetService::Nntp},   {"Imap", NetService::Imap},     {"Tcp", NetService::Tcp},
      {"Https", NetService::Https}, {"Telnet", NetService::Telnet},
  };
  for (const auto& [text, service] : kNames) {
    if (text == name) return service;
  }
  return std::nullopt;
}

}  // namespace

std::expected<TcpServiceArgs, FieldError> TcpServiceArgs::from_args(Object source_args) {
  TcpServiceArgs a;
  auto service = enum_arg<NetService>(source_args, "service", net_service_from_name);
  // A service error returns at once, before the address and port are read.
  if (!service) return std::unexpected(service.error());
  a.service = *service;
  a.ip = template_arg(source_args, "ip");
  a.port = int_arg<uint16_t>(source_args, "port");
  return a;
}

TcpServiceArgs TcpServiceArgs::render(const VarScope& scope) const {
  TcpServiceArgs a = *this;
  a.ip = va::render(ip, scope);
  return a;
}

}  // namespace va
