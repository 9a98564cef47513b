/*
 * Ping procedures built on the shared echo client. Ping-up tells whether a host answers; ping-time
 * averages the round-trip times of its replies. Each one gets the client for the address's family
 * from `clients` and leases one identifier for the whole run. It then sends `num_packets` requests
 * with sequences 0, 1, … and pauses `interval_ms` after every request that does not end the run.
 */
#include "net/src/icmp/ping.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <vector>

#include "core/src/log/log.hpp"
#include "net/src/probe/once.hpp"
#include "net/src/probe/probe.hpp"

namespace va::net {

std::string IcmpError::display() const {
  switch (kind_) {
    case Kind::DnsFailed: return "DNS error: " + detail_;
    case Kind::EchoClientFailed: return "ICMP ping error: " + detail_;
    case Kind::BadRange:
    // These two kinds show their detail text unchanged.
    case Kind::ClientUnavailable: return detail_;
    case Kind::HostDown: return "host is down";
    case Kind::PingFailed: return "ping failed: " + detail_;
    case Kind::NoPacketsReceived: return "no ICMP packets received";
    case Kind::PacketTimeout: return "ping packet timeout";
    case Kind::NotReply: return "ICMP response was not a reply packet";
  }
  return {};
}

namespace {

constexpr std::string_view kTarget = "source.icmp";

void log_params(const PingParams& p) {
  log::trace(kTarget, "\tpacket_size: {}", p.packet_size);
  log::trace(kTarget, "\tpacket_timeout: {}", p.packet_timeout_s);
  log::trace(kTarget, "\tnum_packets: {}", p.num_packets);
  log::trace(kTarget, "\tinterval_ms: {}", p.interval_ms);
}

// The timer runs on the calling coroutine's own executor.
asio::awaitable<void> pause(uint32_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::any_io_executor ping_executor() {
  return probe::background_executor();
}

asio::awaitable<std::expected<bool, IcmpError>> ping_up_address(asio::ip::address address, PingParams params,
                                                                std::string args_debug,
                                                                ClientSource clients) {
  // Checked once: discovery runs this for every address of a sweep.
  const bool tracing = log::enabled(log::Level::Trace, kTarget);
  if (tracing) {
    log::trace(kTarget, "ICMP ping up");
    log_params(params);
  }
  auto client = clients(family_of(address));
  if (!client) co_return std::unexpected(IcmpError::client_unavailable(client.error()));
  // The lease lives until the coroutine returns, so the identifier stays reserved for every packet
  // of the run.
  auto lease = (*client)->lease_identifier();
  // The payload outlives every echo call of the loop, as echo requires.
  const std::vector<uint8_t> payload(params.packet_size, 0);
  const auto timeout = probe::limit_from_seconds(params.packet_timeout_s);
  // The sequence is cast to 16 bits, so counts above 65,535 wrap.
  for (uint32_t seq = 0; seq < params.num_packets; ++seq) {
    if (tracing) log::trace(kTarget, "({}) Running ping up: {} {}", seq, args_debug, address.to_string());
    auto answer =
        co_await (*client)->echo(address, lease.value(), static_cast<uint16_t>(seq), payload, timeout);
    // The first answer of any kind ends the run. An echo reply gives true; an error message
    // quoting the request gives false with no further tries. Only a time-out, a send error or a
    // closed client moves on to the next sequence.
    if (answer) co_return answer->is_echo_reply();
    log::debug(kTarget, "Error during ICMP ping: {}", answer.error().display());
    co_await pause(params.interval_ms);
  }
  // Every request failed, or num_packets was 0: the host counts as down, which is not an error.
  co_return false;
}

asio::awaitable<std::expected<bool, IcmpError>> icmp_ping_up(std::string target, PingParams params,
                                                             std::string args_debug, ClientSource clients) {
  auto address = co_await resolve_host(std::move(target));
  if (!address) co_return std::unexpected(IcmpError::dns_failed(std::move(address.error())));
  co_return co_await ping_up_address(*address, params, std::move(args_debug), clients);
}

asio::awaitable<std::expected<double, IcmpError>> icmp_ping_time(std::string target, PingParams params,
                                                                 std::string args_debug,
                                                                 ClientSource clients) {
  // Checked once per run, as for ping-up.
  const bool tracing = log::enabled(log::Level::Trace, kTarget);
  if (tracing) {
    log::trace(kTarget, "Running ping: {} {}", args_debug, target);
    log::trace(kTarget, "ICMP ping time");
    log_params(params);
  }
  auto address = co_await resolve_host(std::move(target));
  if (!address) co_return std::unexpected(IcmpError::dns_failed(std::move(address.error())));
  auto client = clients(family_of(*address));
  if (!client) co_return std::unexpected(IcmpError::client_unavailable(client.error()));
  auto lease = (*client)->lease_identifier();
  const std::vector<uint8_t> payload(params.packet_size, 0);
  const auto timeout = probe::limit_from_seconds(params.packet_timeout_s);
  // The address text is built only when tracing will print it.
  const std::string addr_text = tracing ? address->to_string() : std::string();
  double sum_ms = 0;
  uint32_t replies = 0;
  std::optional<IcmpError> last_error;
  for (uint32_t seq = 0; seq < params.num_packets; ++seq) {
    if (tracing) log::trace(kTarget, "({}) Running ping time: {} {}", seq, args_debug, addr_text);
    auto answer =
        co_await (*client)->echo(*address, lease.value(), static_cast<uint16_t>(seq), payload, timeout);
    // The round-trip time is truncated to microseconds and then turned into milliseconds: 1,234 µs
    // gives 1.234 ms.
    if (answer && answer->is_echo_reply()) {
      const double ms =
          static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(answer->rtt).count()) /
          1000.0;
      if (tracing) log::trace(kTarget, "ping.send time {} ms", ms);
      sum_ms += ms;
      ++replies;
    } else if (answer) {
      // A non-reply answer is neither counted nor averaged; it only sets the error kept for the
      // case of no replies.
      last_error = IcmpError::not_reply();
    } else {
      log::debug(kTarget, "{}", answer.error().display());
      last_error = IcmpError::ping_failed(answer.error());
    }
    // The pause also follows the last request.
    co_await pause(params.interval_ms);
  }
  // The average is taken over replies only: replies of 10 ms and 20 ms plus one time-out give 15.
  if (replies > 0) co_return sum_ms / replies;
  // With no replies, the failure of the latest failed request is the one returned.
  if (last_error) co_return std::unexpected(std::move(*last_error));
  // Reached only when num_packets is 0, since every request otherwise counts a reply or sets
  // last_error.
  co_return std::unexpected(IcmpError::no_packets_received());
}

}  // namespace va::net
