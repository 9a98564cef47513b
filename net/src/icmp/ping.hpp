// The two ping procedures of the ICMP sources and of network discovery:
// ping-up (is the device up?) and ping-time (mean round-trip time), on the
// process-wide echo clients.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "net/src/addr/address_range.hpp"
#include "net/src/dns/resolver.hpp"
#include "net/src/icmp/echo_client.hpp"

namespace va::net {

// The failure of a ping procedure.
class IcmpError {
 public:
  enum class Kind : uint8_t {
    DnsFailed = 0,
    EchoClientFailed,
    BadRange,
    HostDown,
    PingFailed,
    NoPacketsReceived,
    PacketTimeout,
    NotReply,
    // The echo client of the family cannot be built; its text alone.
    ClientUnavailable,
  };

  static IcmpError dns_failed(DnsError e) { return IcmpError(Kind::DnsFailed, e.display()); }
  static IcmpError ping_failed(const EchoError& e) { return IcmpError(Kind::PingFailed, e.display()); }
  static IcmpError no_packets_received() { return IcmpError(Kind::NoPacketsReceived, {}); }
  static IcmpError not_reply() { return IcmpError(Kind::NotReply, {}); }
  static IcmpError client_unavailable(std::string text) {
    return IcmpError(Kind::ClientUnavailable, std::move(text));
  }
  static IcmpError of(Kind kind, std::string detail = {}) { return IcmpError(kind, std::move(detail)); }

  Kind kind() const { return kind_; }
  // "DNS error: <dns>", "ICMP ping error: <client>", the range error's text,
  // "host is down", "ping failed: <client>", "no ICMP packets received",
  // "ping packet timeout", "ICMP response was not a reply packet", or the
  // client-creation text.
  std::string display() const;

 private:
  IcmpError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// The inputs of one procedure run.
struct PingParams {
  uint16_t packet_size = 32;      // zero bytes after the echo header
  uint64_t packet_timeout_s = 2;  // per request
  uint16_t num_packets = 3;
  uint32_t interval_ms = 1000;  // pause after each packet
};

// Where a procedure gets its echo client (the process-wide ones unless a
// test gives its own).
using ClientSource = std::expected<std::shared_ptr<IcmpClient>, std::string> (*)(IpFamily);

// Where the ping procedures run best: the context whose thread reads the
// shared echo clients' sockets. There an answer resumes its procedure on the
// reading thread, as a continuation, instead of being handed to another
// thread, which costs more than the rest of the echo.
asio::any_io_executor ping_executor();

// Ping-up against an address: true at the first echo reply, false at the
// first other answer or when every packet failed. `args_debug` is the item's
// arguments in their debug form for the attempt records.
asio::awaitable<std::expected<bool, IcmpError>> ping_up_address(asio::ip::address address, PingParams params,
                                                                std::string args_debug,
                                                                ClientSource clients = &shared_ping_client);

// Ping-up of a target text (resolved first).
asio::awaitable<std::expected<bool, IcmpError>> icmp_ping_up(std::string target, PingParams params,
                                                             std::string args_debug,
                                                             ClientSource clients = &shared_ping_client);

// Mean round-trip time in milliseconds of a target text over the replies.
asio::awaitable<std::expected<double, IcmpError>> icmp_ping_time(std::string target, PingParams params,
                                                                 std::string args_debug,
                                                                 ClientSource clients = &shared_ping_client);

}  // namespace va::net
