// The argument records of the kinds whose run lives in other modules (network
// probes, external programs, scripts), with their readers and renders, and
// `wire_kind`, which makes a factory row from a record type and the kind's
// run function. A module that implements a kind installs its row:
//
//   SourceFactory::global().set(SourceType::Telnet, wire_kind<TelnetArgs>(&run_telnet));
//
// Until then the kind is refused with "not yet implemented".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "collector/src/source/source.hpp"
#include "core/src/string/string_with_vars.hpp"
#include "core/src/vars/render.hpp"

namespace va {

struct ExternalArgs {
  StringWithVars cmd;
  std::vector<StringWithVars> args;

  static std::expected<ExternalArgs, FieldError> from_args(Object source_args);
  ExternalArgs render(const VarScope& scope) const;
};

enum class HttpMethod : uint8_t { Get = 0, Post, Put, Delete, Head };

struct HttpArgs {
  StringWithVars url;
  std::optional<std::vector<TemplatePair>> headers;
  std::optional<StringWithVars> body;
  HttpMethod method = HttpMethod::Get;

  static std::expected<HttpArgs, FieldError> from_args(Object source_args);
  HttpArgs render(const VarScope& scope) const;
};

struct IcmpPing {
  std::optional<StringWithVars> target;
  uint16_t packets = 3;
  uint32_t interval = 1000;  // milliseconds
  std::optional<uint16_t> size;
  uint64_t timeout = 10;  // seconds
  std::optional<std::vector<StringWithVars>> discover_ip_ranges;

  static std::expected<IcmpPing, FieldError> from_args(Object source_args);
  IcmpPing render(const VarScope& scope) const;
};

struct IcmpPingTime {
  std::optional<StringWithVars> target;
  uint16_t packets = 3;
  uint32_t interval = 1000;  // milliseconds
  std::optional<uint16_t> size;
  uint64_t timeout = 60;  // seconds

  static std::expected<IcmpPingTime, FieldError> from_args(Object source_args);
  IcmpPingTime render(const VarScope& scope) const;
};

struct SshArgs {
  std::optional<StringWithVars> host;
  StringWithVars username;
  StringWithVars password;
  StringWithVars command;
  std::optional<uint16_t> port;  // 22 when absent
  std::optional<std::vector<StringWithVars>> discover_ip_ranges;

  static std::expected<SshArgs, FieldError> from_args(Object source_args);
  SshArgs render(const VarScope& scope) const;
};

enum class NetService : uint8_t { Ssh = 0, Ldap, Smtp, Ftp, Http, Pop, Nntp, Imap, Tcp, Https, Telnet };

// Shared by TcpService and TcpServicePerf.
struct TcpServiceArgs {
  std::optional<StringWithVars> ip;
  std::optional<uint16_t> port;
  NetService service = NetService::Tcp;

  static std::expected<TcpServiceArgs, FieldError> from_args(Object source_args);
  TcpServiceArgs render(const VarScope& scope) const;
};

struct TelnetArgs {
  std::optional<StringWithVars> host;
  uint16_t port = 23;
  StringWithVars cmd;

  static std::expected<TelnetArgs, FieldError> from_args(Object source_args);
  TelnetArgs render(const VarScope& scope) const;
};

// No templates: the record is used as read.
struct WebCertificateArgs {
  Text address;
  uint16_t port = 443;
  std::optional<Text> domain;

  static std::expected<WebCertificateArgs, FieldError> from_args(Object source_args);
  WebCertificateArgs render(const VarScope&) const { return *this; }
};

struct LuaSourceArgs {
  std::optional<StringWithVars> script;
  std::optional<StringWithVars> script_from_config;  // names a variable holding the script
  std::optional<Object> globals;

  static std::expected<LuaSourceArgs, FieldError> from_args(Object source_args);
  LuaSourceArgs render(const VarScope& scope) const;
};

// A kind's record together with its run function.
template <typename Args>
class WiredSource final : public SourceRecord {
 public:
  using RunFn = std::expected<void, SourceError> (*)(Args args, const VarScope& scope,
                                                     MessageEmitter emitter);

  WiredSource(Args args, RunFn run) : args_(std::move(args)), run_(run) {}

  const Args& args() const { return args_; }

  SourceRecordPtr render(const VarScope& scope) const override {
    return std::make_shared<const WiredSource>(args_.render(scope), run_);
  }
  SourceRecordPtr with_state(const Value& state) const override {
    if constexpr (requires(Args & a) { a.set_state(state); }) {
      Args copy = args_;
      copy.set_state(state);
      return std::make_shared<const WiredSource>(std::move(copy), run_);
    } else {
      return nullptr;
    }
  }
  std::expected<void, SourceError> run(const VarScope& scope, MessageEmitter emitter) const override {
    return run_(args_, scope, std::move(emitter));
  }

 private:
  Args args_;
  RunFn run_;
};

// The factory row of a kind: its reader, and the record's render and run.
template <typename Args>
SourceFactory::Reader wire_kind(typename WiredSource<Args>::RunFn run) {
  return [run](Object source_args) -> std::expected<SourceRecordPtr, FieldError> {
    auto args = Args::from_args(std::move(source_args));
    if (!args) return std::unexpected(std::move(args.error()));
    return std::make_shared<const WiredSource<Args>>(std::move(*args), run);
  };
}

}  // namespace va
