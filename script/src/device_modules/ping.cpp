// The `ping` table: ICMP echo checks (ping.send, ping.up) on the scripts' own
// pair of echo clients, and a TCP connection check (ping.port) timed on the
// steady clock under one deadline for the whole call.
#include <lua.hpp>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/src/async/timeout.hpp"
#include "core/src/log/log.hpp"
#include "net/src/dns/resolver.hpp"
#include "net/src/icmp/echo_client.hpp"
#include "net/src/probe/once.hpp"
#include "script/src/device_modules/completion.hpp"
#include "script/src/device_modules/device_modules.hpp"

namespace va::script {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "lua.ping";
constexpr std::string_view kPortTarget = "lua.ping.port";
// A fixed pause between TCP attempts in `port_probe`; unlike the echo interval, the script cannot
// change it.
constexpr auto kPortPause = 200ms;
// Waits longer than this are cut to it: the job's own time-out ends the
// call long before.
constexpr auto kLongestWait = std::chrono::hours(24 * 365 * 10);

// The largest payload one echo request can carry: an IP datagram holds at
// most 65535 bytes, less the IPv4 header (20) and the ICMP header (8); the
// IPv6 payload length does not count its fixed header.
constexpr uint64_t kMaxPayloadV4 = 65535 - 20 - 8;
// With these limits the largest payload is 65507 bytes over IPv4 and 65527 bytes over IPv6.
constexpr uint64_t kMaxPayloadV6 = 65535 - 8;

// Turns a script's count into a steady-clock wait of at most `kLongestWait`, which is 315,360,000
// s. For example, `capped<seconds>(UINT64_MAX)` gives `kLongestWait`, where a plain cast of the
// count to the signed rep would have wrapped.
template <typename Duration>
std::chrono::steady_clock::duration capped(uint64_t count) {
  const auto longest = std::chrono::duration_cast<Duration>(kLongestWait).count();
  if (count > static_cast<uint64_t>(longest)) return kLongestWait;
  return Duration(static_cast<typename Duration::rep>(count));
}

// The scripts' echo clients, one per family, apart from the sources' pair.
std::expected<std::shared_ptr<net::IcmpClient>, std::string> lua_ping_client(net::IpFamily family) {
  // Each family's slot is created once and never destroyed. `slot.get` runs the lambda to build
  // the client, and a failure text names the family's client creation failure followed by the
  // cause.
  static auto* v4 = new net::probe::ProcessOnce<net::IcmpClient, std::string>();
  static auto* v6 = new net::probe::ProcessOnce<net::IcmpClient, std::string>();
  auto& slot = family == net::IpFamily::V4 ? *v4 : *v6;
  return slot.get([family]() -> std::expected<std::shared_ptr<net::IcmpClient>, std::string> {
    auto built = net::IcmpClient::create(family);
    if (!built)
      return std::unexpected(std::string(net::client_create_failed_text(family)) + ": " + built.error());
    return *built;
  });
}

asio::awaitable<void> pause(std::chrono::steady_clock::duration wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  // With `as_tuple`, a timer error or cancellation ends the pause instead of throwing out of the
  // coroutine.
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

struct EchoArgs {
  std::string host;
  uint16_t count = 3;
  uint64_t size = 24;
  uint64_t timeout = 2;
  uint64_t interval = 1000;
};

// The cast of count to `uint16_t` keeps values up to 65535 unchanged. The default interval is the
// caller's: 1000 ms for `send` and 100 ms for `up`.
EchoArgs read_echo_args(Args& a, uint64_t default_interval) {
  EchoArgs e;
  e.host = a.text(1);
  e.count = static_cast<uint16_t>(a.opt_integer(2, 65535).value_or(3));
  e.size = a.opt_integer(3).value_or(24);
  e.timeout = a.opt_integer(4).value_or(2);
  e.interval = a.opt_integer(5).value_or(default_interval);
  return e;
}

// Gives the call two results: the mean and nil, or nil and the reason.
Completion mean_or_reason(std::optional<double> mean, std::string reason) {
  return [mean, reason = std::move(reason)](lua_State* L) -> int {
    if (mean) {
      lua_pushnumber(L, *mean);
      lua_pushnil(L);
    } else {
      lua_pushnil(L);
      lua_pushlstring(L, reason.data(), reason.size());
    }
    return 2;
  };
}

Completion boolean_completion(bool value) {
  return [value](lua_State* L) -> int {
    lua_pushboolean(L, value ? 1 : 0);
    return 1;
  };
}

// The client and identifier for one call; a payload too large for one echo
// request is refused here.
struct Pinger {
  std::shared_ptr<net::IcmpClient> client;
  std::optional<net::IcmpClient::Lease> lease;
};

// The payload size is checked against the family's limit before any client is fetched, so an
// oversized request never reaches a client. The lease is held in the `Pinger` for the whole call,
// and its identifier is used for every echo.
std::expected<Pinger, std::string> open_pinger(const asio::ip::address& address, uint64_t size) {
  const net::IpFamily family = net::family_of(address);
  const uint64_t limit = family == net::IpFamily::V4 ? kMaxPayloadV4 : kMaxPayloadV6;
  if (size > limit) {
    return std::unexpected("size " + std::to_string(size) +
                           " is more than an ICMP echo request can carry (at most " + std::to_string(limit) +
                           " bytes over " + (family == net::IpFamily::V4 ? "IPv4" : "IPv6") + ")");
  }
  auto client = lua_ping_client(family);
  if (!client) return std::unexpected(client.error());
  Pinger p{*client, std::nullopt};
  p.lease.emplace(p.client->lease_identifier());
  return p;
}

// A failed resolution gives nil and the reason, while an oversized payload or a client that cannot
// be created raises. The payload is `size` zero bytes, and each attempt's sequence number is its
// index.
Operation send_op(EchoArgs e, std::string name) {
  auto address = co_await net::resolve_host(e.host);
  if (!address) co_return mean_or_reason(std::nullopt, address.error().display());
  auto pinger = open_pinger(*address, e.size);
  if (!pinger) co_return raise_completion(pinger.error(), std::move(name));
  const std::vector<uint8_t> payload(e.size, 0);
  const std::string shown = address->to_string();
  double sum = 0.0;
  int successes = 0;
  std::optional<std::string> last_failure;
  // When the count is 0 no echo is sent, and the call gives nil and "ping failed".
  for (uint32_t a = 0; a < e.count; ++a) {
    log::trace(kTarget, "ping.send {}, attempt {} / {}", shown, a + 1, e.count);
    auto answer = co_await pinger->client->echo(*address, pinger->lease->value(), static_cast<uint16_t>(a),
                                                payload, capped<std::chrono::seconds>(e.timeout));
    if (!answer) {
      last_failure = answer.error().display();
      log::error(kTarget, "{}", *last_failure);
    } else if (!answer->is_echo_reply()) {
      last_failure = "Received ICMP packet that is not REPLY";
      log::error(kTarget, "{}", *last_failure);
    } else {
      // The round trip is taken in microseconds and then shown in milliseconds, so 1234 µs becomes
      // 1.234. Only replies are summed: attempts of 10 ms, a failure, then 20 ms give a mean of
      // 15.
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(answer->rtt).count();
      const double ms = static_cast<double>(us) / 1000.0;
      log::trace(kTarget, "ping.send time {}ms", ms);
      sum += ms;
      ++successes;
    }
    // There is no pause after the last attempt.
    if (a + 1 < e.count) co_await pause(capped<std::chrono::milliseconds>(e.interval));
  }
  // Only the last failure is kept as the reason, and only when no attempt succeeded.
  if (successes > 0) co_return mean_or_reason(sum / successes, {});
  co_return mean_or_reason(std::nullopt, last_failure.value_or("ping failed"));
}

Operation send_body(Args& a) {
  return send_op(read_echo_args(a, 1000), std::string(a.name()));
}

// Unlike `send_op`, a failed resolution here is raised as the call's failure.
Operation up_op(EchoArgs e, std::string name) {
  auto address = co_await net::resolve_host(e.host);
  if (!address) co_return raise_completion(address.error().display(), std::move(name));
  auto pinger = open_pinger(*address, e.size);
  if (!pinger) co_return raise_completion(pinger.error(), std::move(name));
  const std::vector<uint8_t> payload(e.size, 0);
  const std::string shown = address->to_string();
  for (uint32_t a = 0; a < e.count; ++a) {
    log::trace(kTarget, "ping.up {}, attempt {} / {}", shown, a + 1, e.count);
    auto answer = co_await pinger->client->echo(*address, pinger->lease->value(), static_cast<uint16_t>(a),
                                                payload, capped<std::chrono::seconds>(e.timeout));
    // The first answer ends the call: true for an echo reply, false for any other ICMP packet,
    // with no further attempts. Only errors such as time-outs are retried.
    if (answer) co_return boolean_completion(answer->is_echo_reply());
    log::error(kTarget, "{}", answer.error().display());
    if (a + 1 < e.count) co_await pause(capped<std::chrono::milliseconds>(e.interval));
  }
  co_return boolean_completion(false);
}

Operation up_body(Args& a) {
  return up_op(read_echo_args(a, 100), std::string(a.name()));
}

// The outcome of the connection attempts: the mean time, or the reason; a
// failed resolution is raised by the call.
struct PortOutcome {
  std::optional<double> mean;
  std::string reason;
  std::optional<std::string> dns_error;
};

// A failed resolution is carried out in `dns_error` instead of being raised here, so that
// `port_op` raises it after the time-out wrapper. Each attempt uses a new socket; a failed one is
// dropped at the end of its iteration.
asio::awaitable<PortOutcome> port_probe(std::string host, uint16_t port, uint16_t count) {
  auto address = co_await net::resolve_host(host);
  if (!address) co_return PortOutcome{std::nullopt, {}, address.error().display()};
  auto ex = co_await asio::this_coro::executor;
  double sum = 0.0;
  int successes = 0;
  std::optional<std::string> last_failure;
  for (uint32_t i = 0; i < count; ++i) {
    log::trace(kPortTarget, "send {}, attempt {} / {}", host, i + 1, count);
    asio::ip::tcp::socket socket(ex);
    // The steady clock: a wall-clock step during the connection does not
    // show in the time.
    const auto start = std::chrono::steady_clock::now();
    auto [ec] =
        co_await socket.async_connect({*address, port}, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      last_failure = ec.message();
    } else {
      const auto us =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
              .count();
      sum += static_cast<double>(us) / 1000.0;
      ++successes;
      std::error_code ignored;
      socket.close(ignored);
    }
    if (i + 1 < count) co_await pause(kPortPause);
  }
  if (successes > 0) co_return PortOutcome{sum / successes, {}, std::nullopt};
  co_return PortOutcome{std::nullopt, last_failure.value_or("ping failed"), std::nullopt};
}

Operation port_op(std::string host, uint16_t port, uint16_t count, uint64_t timeout, std::string name) {
  // One deadline covers resolution, every attempt and the pauses between them. For example, with 3
  // attempts and a 2 s time-out, the two 200 ms pauses count against the same 2 s.
  auto outcome = co_await async::with_timeout(capped<std::chrono::seconds>(timeout),
                                              port_probe(std::move(host), port, count));
  // An expired deadline gives nil and "timeout", whatever attempts had already succeeded.
  if (!outcome) co_return mean_or_reason(std::nullopt, "timeout");
  if (outcome->dns_error) co_return raise_completion(*outcome->dns_error, std::move(name));
  co_return mean_or_reason(outcome->mean, std::move(outcome->reason));
}

Operation port_body(Args& a) {
  std::string host = a.text(1);
  // The port is required; its value is cast to `uint16_t`.
  const auto port = static_cast<uint16_t>(a.integer(2, 65535));
  const auto count = static_cast<uint16_t>(a.opt_integer(3, 65535).value_or(3));
  const uint64_t timeout = a.opt_integer(4).value_or(2);
  return port_op(std::move(host), port, count, timeout, std::string(a.name()));
}

}  // namespace

void add_ping_module(ApiBuilder& api) {
  api.module("ping").suspending("up", &up_body).suspending("send", &send_body).suspending("port", &port_body);
}

}  // namespace va::script
