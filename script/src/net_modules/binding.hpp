// Helpers shared by the network modules: table arguments read with the API's
// conversion rules, failures handed to the resumed caller, cancellation, and
// connect-by-name as the system resolves names.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/src/lua/value_lua.hpp"
#include "core/src/value/value.hpp"
#include "script/src/api/host.hpp"

namespace va::script::net_binding {

// A table argument as (text key, text value) pairs in traversal order; keys
// and values are strings (valid UTF-8) or numbers. Absent or nil: nothing.
// The pairs and each copy are counted in `charge` before they are made (a
// table may name one long text many times): past the job's room, the memory
// error.
std::vector<std::pair<std::string, std::string>> text_pairs(Args& args, int pos, MemoryCharge& charge);
// A table argument as (text key, value) pairs; values through the Lua value
// conversion, each holding its count while it lives, the keys and pairs
// counted in `charge`. Absent or nil: nothing.
std::vector<std::pair<std::string, lua::CountedValue>> value_pairs(Args& args, int pos, MemoryCharge& charge);

// A completion that raises `text` as the host error of the function `name`
// (as scripts know it, e.g. "tcp.recv").
Completion failure(std::string_view name, std::string text);

// Throws operation_aborted when the calling coroutine has been cancelled (its
// job was abandoned): the driver then unwinds instead of resuming the script.
asio::awaitable<void> throw_if_cancelled();

// The failure of a connection by name whose name has no address.
inline constexpr std::string_view kNoAddress = "could not resolve to any address";

// Tries every address in order: the first that accepts the connection, else
// the last attempt's failure (kNoAddress when there is none to try).
asio::awaitable<std::expected<asio::ip::tcp::socket, std::string>> connect_to(
    std::vector<asio::ip::address> addresses, uint16_t port);

// Resolves as the system's resolver does (net/src/dns/system_names.hpp) and
// connects to the addresses in turn; the resolver's error, kNoAddress, or the
// last attempt's failure.
asio::awaitable<std::expected<asio::ip::tcp::socket, std::string>> connect_by_name(std::string host,
                                                                                   uint16_t port);

// A limit in seconds as a duration, or none when it cannot be represented.
std::optional<std::chrono::steady_clock::duration> seconds_limit(uint64_t seconds);

}  // namespace va::script::net_binding
