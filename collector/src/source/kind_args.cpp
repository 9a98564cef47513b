/*
 * Readers and renders of the argument records for kinds that run in other modules. Each from_args
 * pulls named fields from the source arguments with the args helpers, filling defaults or leaving
 * optional fields absent. Here only the HTTP method and TCP service lookups can refuse the
 * arguments. Each render resolves the template fields against a scope and returns a new record,
 * carrying numbers and enums over unchanged.
 */
#include "collector/src/source/kind_args.hpp"

#include <string_view>

#include "core/src/vars/args.hpp"

namespace va {

namespace {

template <typename T>
std::optional<T> render_opt(const std::optional<T>& value, const VarScope& scope) {
  if (!value) return std::nullopt;
  return render(*value, scope);
}

// An exact, case-sensitive match; an unknown name returns nullopt, and enum_arg decides what that
// means.
std::optional<HttpMethod> http_method_from_name(std::string_view name) {
  if (name == "Get") return HttpMethod::Get;
  if (name == "Post") return HttpMethod::Post;
  if (name == "Put") return HttpMethod::Put;
  if (name == "Delete") return HttpMethod::Delete;
  if (name == "Head") return HttpMethod::Head;
  return std::nullopt;
}

std::optional<NetService> net_service_from_name(std::string_view name) {
  // A linear scan over the eleven names, where the first exact match wins.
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

std::expected<ExternalArgs, FieldError> ExternalArgs::from_args(Object source_args) {
  // A missing "cmd" gives an empty template and an absent "args" list an empty vector, so this
  // reader never fails.
  return ExternalArgs{template_arg_or_empty(source_args, "cmd"),
                      template_list_arg(source_args, "args").value_or(std::vector<StringWithVars>{})};
}

ExternalArgs ExternalArgs::render(const VarScope& scope) const {
  return ExternalArgs{cmd.render(scope), render_vec(args, scope)};
}

std::expected<HttpArgs, FieldError> HttpArgs::from_args(Object source_args) {
  HttpArgs a;
  a.url = template_arg_or_empty(source_args, "url");
  // Unlike Host's read, no default pair is passed; an error goes up and no record is made.
  auto method = enum_arg<HttpMethod>(source_args, "method", http_method_from_name);
  if (!method) return std::unexpected(method.error());
  a.method = *method;
  // headers and body stay absent when they are not given.
  a.headers = pairs_arg(source_args, "headers");
  a.body = template_arg(source_args, "body");
  return a;
}

HttpArgs HttpArgs::render(const VarScope& scope) const {
  // Starts from a default record, so each field is set explicitly; method is copied unchanged.
  HttpArgs a;
  a.url = url.render(scope);
  if (headers) a.headers = render_pair_vec(*headers, scope);
  a.body = render_opt(body, scope);
  a.method = method;
  return a;
}

std::expected<IcmpPing, FieldError> IcmpPing::from_args(Object source_args) {
  IcmpPing a;
  a.target = template_arg(source_args, "target");
  // The defaults are 3 packets, 1000 ms apart, with a 10 s timeout; size stays absent when not
  // given.
  a.packets = int_arg_or<uint16_t>(source_args, "packets", 3);
  a.interval = int_arg_or<uint32_t>(source_args, "interval", 1000);
  a.size = int_arg<uint16_t>(source_args, "size");
  a.timeout = int_arg_or<uint64_t>(source_args, "timeout", 10);
  a.discover_ip_ranges = template_list_arg(source_args, "discover_ip_ranges");
  return a;
}

IcmpPing IcmpPing::render(const VarScope& scope) const {
  // Copies the whole record so the numbers carry over, then renders only target and the ranges.
  IcmpPing a = *this;
  a.target = render_opt(target, scope);
  if (discover_ip_ranges) a.discover_ip_ranges = render_vec(*discover_ip_ranges, scope);
  return a;
}

std::expected<IcmpPingTime, FieldError> IcmpPingTime::from_args(Object source_args) {
  IcmpPingTime a;
  a.target = template_arg(source_args, "target");
  a.packets = int_arg_or<uint16_t>(source_args, "packets", 3);
  a.interval = int_arg_or<uint32_t>(source_args, "interval", 1000);
  a.size = int_arg<uint16_t>(source_args, "size");
  // The same defaults as IcmpPing except a 60 s timeout, and there are no discovery ranges.
  a.timeout = int_arg_or<uint64_t>(source_args, "timeout", 60);
  return a;
}

IcmpPingTime IcmpPingTime::render(const VarScope& scope) const {
  IcmpPingTime a = *this;
  a.target = render_opt(target, scope);
  return a;
}

std::expected<SshArgs, FieldError> SshArgs::from_args(Object source_args) {
  SshArgs a;
  a.host = template_arg(source_args, "host");
  a.username = template_arg_or_empty(source_args, "username");
  a.password = template_arg_or_empty(source_args, "password");
  a.command = template_arg_or_empty(source_args, "command");
  // An absent port is left absent here; username, password and command default to empty templates.
  a.port = int_arg<uint16_t>(source_args, "port");
  a.discover_ip_ranges = template_list_arg(source_args, "discover_ip_ranges");
  return a;
}

SshArgs SshArgs::render(const VarScope& scope) const {
  // All four text fields are rendered; the port and absent ranges carry over from the copy.
  SshArgs a = *this;
  a.host = render_opt(host, scope);
  a.username = username.render(scope);
  a.password = password.render(scope);
  a.command = command.render(scope);
  if (discover_ip_ranges) a.discover_ip_ranges = render_vec(*discover_ip_ranges, scope);
  return a;
}

std::expected<TcpServiceArgs, FieldError> TcpServiceArgs::from_args(Object source_args) {
  TcpServiceArgs a;
  // The service is read first, so a bad name fails before ip and port are read.
  auto service = enum_arg<NetService>(source_args, "service", net_service_from_name);
  if (!service) return std::unexpected(service.error());
  a.service = *service;
  a.ip = template_arg(source_args, "ip");
  a.port = int_arg<uint16_t>(source_args, "port");
  return a;
}

TcpServiceArgs TcpServiceArgs::render(const VarScope& scope) const {
  TcpServiceArgs a = *this;
  // Only ip holds a template; port and service come from the copy.
  a.ip = render_opt(ip, scope);
  return a;
}

std::expected<TelnetArgs, FieldError> TelnetArgs::from_args(Object source_args) {
  TelnetArgs a;
  a.host = template_arg(source_args, "host");
  // The port defaults to 23 and cmd to an empty template.
  a.port = int_arg_or<uint16_t>(source_args, "port", 23);
  a.cmd = template_arg_or_empty(source_args, "cmd");
  return a;
}

TelnetArgs TelnetArgs::render(const VarScope& scope) const {
  TelnetArgs a = *this;
  a.host = render_opt(host, scope);
  a.cmd = cmd.render(scope);
  return a;
}

std::expected<WebCertificateArgs, FieldError> WebCertificateArgs::from_args(Object source_args) {
  WebCertificateArgs a;
  // address and domain are plain texts, not templates, so render returns the record as read; the
  // port defaults to 443.
  a.address = text_arg_or_empty(source_args, "address");
  a.port = int_arg_or<uint16_t>(source_args, "port", 443);
  a.domain = text_arg(source_args, "domain");
  return a;
}

std::expected<LuaSourceArgs, FieldError> LuaSourceArgs::from_args(Object source_args) {
  LuaSourceArgs a;
  // script and script_from_config are read independently, and this reader requires neither.
  a.script = template_arg(source_args, "script");
  a.script_from_config = template_arg(source_args, "script_from_config");
  a.globals = object_arg(source_args, "globals");
  return a;
}

LuaSourceArgs LuaSourceArgs::render(const VarScope& scope) const {
  // The record is rebuilt field by field; when globals is present its entries are rendered against
  // the scope.
  LuaSourceArgs a;
  a.script = render_opt(script, scope);
  a.script_from_config = render_opt(script_from_config, scope);
  if (globals) a.globals = render_object_entries(*globals, scope);
  return a;
}

}  // namespace va
