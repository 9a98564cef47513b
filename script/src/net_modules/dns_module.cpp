// The `dns` table: `dns.ping` times one query to a given DNS server on the
// steady clock (a wall-clock step would show as a false response time).
#include <openssl/rand.h>

#include <array>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "core/src/async/timeout.hpp"
#include "net/src/dns/query.hpp"
#include "net/src/dns/resolver.hpp"
#include "script/src/net_modules/binding.hpp"
#include "script/src/net_modules/net_modules.hpp"

namespace va::script {

namespace {

using namespace net_binding;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

// The standard DNS port; the server is always queried on it, whatever address it resolves to.
constexpr uint16_t kDnsPort = 53;
// Bounds the send and every wait for an answer together; past it the ping fails as timed out.
constexpr auto kAnswerWait = std::chrono::seconds(5);

uint16_t random_id() {
  uint16_t id = 0;
  // When the random source fails, the low 16 bits of the steady clock's tick count serve as the
  // identifier.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) {
    id = static_cast<uint16_t>(Clock::now().time_since_epoch().count());
  }
  return id;
}

// Sends the query and waits for the datagram that answers it; others (from
// elsewhere, with another identifier, or not DNS) are ignored.
asio::awaitable<std::expected<void, std::string>> exchange(udp::socket& socket, udp::endpoint server,
                                                           std::string query, uint16_t id) {
  std::error_code ec;
  co_await socket.async_send_to(asio::buffer(query), server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec.message());
  // Large enough for any UDP datagram, so no reply is truncated before it is checked.
  std::array<char, 65536> buf;
  for (;;) {
    udp::endpoint from;
    std::size_t n = co_await socket.async_receive_from(asio::buffer(buf), from,
                                                       asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec.message());
    // The endpoint comparison includes the port, so a datagram from the server's address but
    // another port is skipped too.
    if (from != server) continue;
    if (net::dns::is_reply_to(std::string_view(buf.data(), n), id))
      co_return std::expected<void, std::string>{};
  }
}

Operation ping_op(std::string server, std::string name, std::string fn) {
  auto address = co_await net::resolve_host(server);
  co_await throw_if_cancelled();
  if (!address) co_return failure(fn, address.error().display());
  auto wire = net::dns::wire_name(name);
  if (!wire) co_return failure(fn, wire.error());

  // The clock starts before the socket opens, so the time includes opening, sending and waiting,
  // but not resolving the server's name.
  const auto start = Clock::now();
  const udp::endpoint target(*address, kDnsPort);
  udp::socket socket(co_await asio::this_coro::executor);
  std::error_code ec;
  socket.open(target.protocol(), ec);
  if (ec) co_return failure(fn, ec.message());
  const uint16_t id = random_id();
  auto answered =
      co_await async::with_timeout(kAnswerWait, exchange(socket, target, net::dns::dns_query(id, *wire), id));
  co_await throw_if_cancelled();
  // An empty outer result means with_timeout ran out; an inner error is the exchange's own
  // failure.
  if (!answered) co_return failure(fn, "request timed out");
  if (!*answered) co_return failure(fn, answered->error());
  // Whole milliseconds, truncated: an answer after 12.9 ms reports 12.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  co_return [elapsed](lua_State* L) -> int {
    lua_pushnumber(L, static_cast<lua_Number>(elapsed));
    return 1;
  };
}

Operation ping_body(Args& a) {
  std::string server = a.text(1);
  std::string name = a.text(2);
  // The strings are moved into the operation, which owns them for its whole run.
  return ping_op(std::move(server), std::move(name), std::string(a.name()));
}

}  // namespace

void add_dns_module(ApiBuilder& api) {
  api.module("dns").suspending("ping", &ping_body);
}

}  // namespace va::script
