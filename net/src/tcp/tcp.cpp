/*
 * Wraps asio socket operations as coroutines that report failure as a std::error_code in
 * std::expected instead of throwing, by routing each operation's error through redirect_error.
 * ssh_probe chains them: it resolves the host, connects, reads once, builds a reply line from any
 * SSH banner found, writes it and reads once more. Each step's failure ends the probe with false,
 * and the socket is closed when the coroutine returns.
 */
#include "net/src/tcp/tcp.hpp"

#include <re2/re2.h>

#include <array>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/src/value/utf8.hpp"
#include "net/src/dns/resolver.hpp"

namespace va::net::tcp {

namespace {

// The banner pattern, compiled once; it finds its match anywhere in the
// text, and "." does not cross a line feed.
const RE2& ssh_re() {
  // PartialMatch is unanchored, so the two groups take the first version digits anywhere in the
  // text; for "SSH-2.0-x\r\n" major is "2" and minor is "0".
  static const RE2 re("SSH-([0-9]+)\\.([0-9]+)-.*");
  return re;
}

}  // namespace

asio::awaitable<std::expected<asio::ip::tcp::socket, std::error_code>> connect(asio::ip::address address,
                                                                               uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  std::error_code ec;
  co_await socket.async_connect(asio::ip::tcp::endpoint(address, port),
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec);
  co_return std::move(socket);
}

asio::awaitable<std::expected<std::size_t, std::error_code>> read_once(asio::ip::tcp::socket& socket,
                                                                       std::span<char> buffer) {
  std::error_code ec;
  std::size_t n = co_await socket.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                  asio::redirect_error(asio::use_awaitable, ec));
  // End of stream becomes a successful read of 0 bytes, so callers tell a closed peer from a
  // failed read by value rather than by error.
  if (ec == asio::error::eof) co_return 0;
  if (ec) co_return std::unexpected(ec);
  co_return n;
}

asio::awaitable<std::expected<void, std::error_code>> write_all(asio::ip::tcp::socket& socket,
                                                                std::string_view data) {
  std::error_code ec;
  co_await asio::async_write(socket, asio::buffer(data.data(), data.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec);
  co_return std::expected<void, std::error_code>();
}

std::optional<std::string> ssh_banner_reply(std::string_view text) {
  std::string major;
  std::string minor;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), ssh_re(), &major, &minor))
    return std::nullopt;
  // For major "2" and minor "0" this yields "SSH-2.0-monitoring_agent\n".
  return "SSH-" + major + "." + minor + "-monitoring_agent\n";
}

asio::awaitable<bool> ssh_probe(std::string host, std::optional<uint16_t> port) {
  auto address = co_await net::resolve_host(std::move(host));
  if (!address) co_return false;
  auto socket = co_await connect(*address, port.value_or(22));
  if (!socket) co_return false;
  std::array<char, 1024> buffer{};
  // A read of 0 bytes gives an empty view below, which matches no banner and so returns false.
  auto n = co_await read_once(*socket, buffer);
  if (!n) co_return false;
  std::string_view received(buffer.data(), *n);
  // Bytes that are not UTF-8 read as no text at all.
  auto reply = ssh_banner_reply(is_valid_utf8(received) ? received : std::string_view());
  if (!reply) co_return false;
  auto written = co_await write_all(*socket, *reply);
  if (!written) co_return false;
  // Whatever comes back, data or end of stream, counts.
  auto again = co_await read_once(*socket, buffer);
  // A read of 0 bytes also has a value, so a server that closes after the reply still passes.
  co_return again.has_value();
}

}  // namespace va::net::tcp
