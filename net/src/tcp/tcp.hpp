// Plain TCP for the service probes: a connection to one address, single
// reads into a caller's buffer, whole writes, and the SSH banner probe built
// on them.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace va::net::tcp {

// A connected socket on the calling coroutine's executor.
asio::awaitable<std::expected<asio::ip::tcp::socket, std::error_code>> connect(asio::ip::address address,
                                                                               uint16_t port);

// One read: whatever the first arrival brings, at most buffer.size() bytes;
// 0 at end of stream.
asio::awaitable<std::expected<std::size_t, std::error_code>> read_once(asio::ip::tcp::socket& socket,
                                                                       std::span<char> buffer);

// Writes every byte.
asio::awaitable<std::expected<void, std::error_code>> write_all(asio::ip::tcp::socket& socket,
                                                                std::string_view data);

// The reply line to a server's banner text: "SSH-<major>.<minor>-monitoring_agent\n"
// with the version digits as the server sent them, or nothing when the text
// holds no "SSH-<digits>.<digits>-".
std::optional<std::string> ssh_banner_reply(std::string_view text);

// Resolves the host, connects (port 22 when absent), reads the server's
// banner once (1024 bytes at most), answers it, and reads once more. True
// when a banner was found and answered; every failure is false.
asio::awaitable<bool> ssh_probe(std::string host, std::optional<uint16_t> port);

}  // namespace va::net::tcp
