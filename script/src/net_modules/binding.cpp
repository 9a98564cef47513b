/*
 * Turns Lua table arguments into C++ pairs for the network modules, charging every copy to the
 * job's memory before it is made, and supplies pieces their coroutines share. text_of and
 * make_room are the per-pair steps under text_pairs and value_pairs. failure packs an error into a
 * completion that is raised when the script resumes. throw_if_cancelled is awaited after
 * asynchronous steps so an abandoned job unwinds. connect_to and connect_by_name try addresses one
 * by one, and seconds_limit turns a script's limit into an optional deadline.
 */
#include "script/src/net_modules/binding.hpp"

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

#include "core/src/lua/state.hpp"
#include "core/src/lua/value_lua.hpp"
#include "core/src/value/shortened.hpp"
#include "core/src/value/utf8.hpp"
#include "net/src/dns/resolver.hpp"
#include "net/src/dns/system_names.hpp"

namespace va::script::net_binding {

namespace {

// The text form of the key or value at `index`, or why it has none. Numbers
// are converted from a copy so a key stays usable for the traversal.
// The copy is counted in `charge` before it is made.
std::optional<std::string> text_of(lua_State* L, int index, std::string& why, MemoryCharge& charge) {
  switch (lua_type(L, index)) {
    case LUA_TSTRING: {
      size_t len = 0;
      const char* s = lua_tolstring(L, index, &len);
      std::string_view bytes(s, len);
      // The check comes before the charge, so an invalid text costs nothing and reports its reason
      // through `why`.
      if (!is_valid_utf8(bytes)) {
        why = "invalid UTF-8";
        return std::nullopt;
      }
      charge.add_or_raise(L, text_bytes(len));
      return std::string(bytes);
    }
    case LUA_TNUMBER: {
      lua_pushvalue(L, index);
      size_t len = 0;
      const char* s = lua_tolstring(L, -1, &len);
      charge.add_or_raise(L, text_bytes(len));
      std::string out(s, len);
      // Popping the converted copy restores the stack, so the indices the traversal passes stay
      // valid.
      lua_pop(L, 1);
      return out;
    }
    default:
      why = std::string("expected string or number, got ") + lua_type_name(L, index);
      return std::nullopt;
  }
}

// Room for one more pair in `out`, counted before the vector grows.
template <typename Pair>
void make_room(lua_State* L, std::vector<Pair>& out, MemoryCharge& charge) {
  if (out.size() < out.capacity()) return;
  // Capacity grows 0, 4, 8, 16 and so on; going from 4 to 8 charges 4 * sizeof(Pair) before
  // reserve allocates.
  const std::size_t grown = std::max<std::size_t>(4, out.capacity() * 2);
  charge.add_or_raise(L, (grown - out.capacity()) * sizeof(Pair));
  out.reserve(grown);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> text_pairs(Args& args, int pos, MemoryCharge& charge) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!args.given(pos)) return out;
  args.table(pos);
  lua_State* L = args.state();
  lua::for_each_pair(L, pos, [&](int key, int value) {
    // Room is made before the key and value are copied, so the later emplace_back never
    // reallocates uncounted.
    make_room(L, out, charge);
    std::string why;
    auto k = text_of(L, key, why, charge);
    if (!k) args.bad_argument(pos, "key: " + why);
    auto v = text_of(L, value, why, charge);
    if (!v) args.bad_argument(pos, "value of '" + shortened(*k) + "': " + why);
    out.emplace_back(std::move(*k), std::move(*v));
    return true;
  });
  return out;
}

std::vector<std::pair<std::string, lua::CountedValue>> value_pairs(Args& args, int pos,
                                                                   MemoryCharge& charge) {
  std::vector<std::pair<std::string, lua::CountedValue>> out;
  if (!args.given(pos)) return out;
  args.table(pos);
  lua_State* L = args.state();
  lua::for_each_pair(L, pos, [&](int key, int value) {
    make_room(L, out, charge);
    std::string why;
    auto k = text_of(L, key, why, charge);
    if (!k) args.bad_argument(pos, "key: " + why);
    auto v = lua::read_counted_value(L, value);
    if (!v) {
      // A conversion that ran out of memory is raised as the memory error, not blamed on the
      // argument.
      if (v.error().kind == lua::LuaError::Kind::Memory) lua::raise(L, v.error().message);
      args.bad_argument(pos, "value of '" + shortened(*k) + "': " + v.error().message);
    }
    out.emplace_back(std::move(*k), std::move(*v));
    return true;
  });
  return out;
}

Completion failure(std::string_view name, std::string text) {
  // The name and text are copied into the closure because the completion runs only when the script
  // resumes, after the caller's view may be gone.
  return [name = std::string(name), text = std::move(text)](lua_State* L) -> int {
    raise_host_error(L, text, name);
  };
}

asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::operation_aborted);
  }
}

asio::awaitable<std::expected<asio::ip::tcp::socket, std::string>> connect_to(
    std::vector<asio::ip::address> addresses, uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  if (addresses.empty()) co_return std::unexpected(std::string(kNoAddress));
  std::error_code last;
  for (const auto& address : addresses) {
    asio::ip::tcp::socket socket(ex);
    std::error_code ec;
    co_await socket.async_connect(asio::ip::tcp::endpoint(address, port),
                                  asio::redirect_error(asio::use_awaitable, ec));
    // This check comes before the result, so a cancelled job never receives a socket even when the
    // attempt succeeded.
    co_await throw_if_cancelled();
    if (!ec) co_return std::move(socket);
    // Only the latest failure is kept; earlier ones are dropped.
    last = ec;
  }
  co_return std::unexpected(last.message());
}

asio::awaitable<std::expected<asio::ip::tcp::socket, std::string>> connect_by_name(std::string host,
                                                                                   uint16_t port) {
  auto found = co_await net::resolve_system(std::move(host));
  co_await throw_if_cancelled();
  if (!found) {
    // No results reads the same as an empty address list: kNoAddress.
    if (found.error().kind() == net::DnsError::Kind::DnsNoResults)
      co_return std::unexpected(std::string(kNoAddress));
    co_return std::unexpected(found.error().display());
  }
  co_return co_await connect_to(std::move(*found), port);
}

std::optional<std::chrono::steady_clock::duration> seconds_limit(uint64_t seconds) {
  // Beyond this the clock cannot hold the deadline: no deadline at all.
  constexpr uint64_t kLongest = 100ull * 365 * 24 * 3600;
  if (seconds > kLongest) return std::nullopt;
  return std::chrono::seconds(seconds);
}

}  // namespace va::script::net_binding
