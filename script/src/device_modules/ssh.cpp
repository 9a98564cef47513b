// The `ssh` table: one command per connection (ssh.exec), or a kept
// connection (ssh.connect) whose SshClient runs commands one channel each.
// Host keys follow the SSH source's trust-on-first-use store, so a changed
// key is refused before the password leaves the agent.
#include <lua.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/async/timeout.hpp"
#include "core/src/lua/state.hpp"
#include "core/src/value/utf8.hpp"
#include "net/src/dns/resolver.hpp"
#include "net/src/ssh/ssh.hpp"
#include "script/src/device_modules/completion.hpp"
#include "script/src/device_modules/device_modules.hpp"

namespace va::script {

namespace {

constexpr const char* kClientType = "SshClient";
constexpr uint16_t kDefaultPort = 22;
constexpr uint64_t kDefaultTimeout = 60;
// Ten years, in seconds.
constexpr uint64_t kNoLimitBeyond = 10ull * 365 * 24 * 3600;

struct LuaSshClient {
  std::shared_ptr<net::SshConnection> connection;
};

struct SshOptions {
  std::string host;
  uint16_t port = kDefaultPort;
  std::string username;
  std::string password;
  uint64_t timeout = kDefaultTimeout;
  std::string command;
  // The texts above, copied from the script's table: counted while the call
  // runs.
  MemoryCharge copies;
};

// A required text key: a valid UTF-8 string or a number; anything else counts
// as missing and fails the call. The copy is counted in `charge` before it is
// made (the keys may all be one long text).
std::string required_text(Args& a, const char* key, MemoryCharge& charge) {
  lua_State* L = a.state();
  lua_getfield(L, 1, key);
  std::optional<std::string> out;
  if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER) {
    size_t len = 0;
    const char* s = lua_tolstring(L, -1, &len);  // a copy on the stack: converting it is harmless
    if (is_valid_utf8(std::string_view(s, len))) {
      charge.add_or_raise(L, text_bytes(len));
      out.emplace(s, len);
    }
  }
  lua_pop(L, 1);
  if (!out) a.fail(std::string("missing option: ") + key);
  return std::move(*out);
}

// A numeric key (number or numeric string), its whole part when it lies in
// 0..max; otherwise nothing.
std::optional<uint64_t> lenient_number(lua_State* L, const char* key, double max) {
  lua_getfield(L, 1, key);
  std::optional<uint64_t> out;
  if (lua_isnumber(L, -1)) {
    double x = std::trunc(lua_tonumber(L, -1));
    if (x >= 0 && x <= max) out = static_cast<uint64_t>(x);
  }
  lua_pop(L, 1);
  return out;
}

// Reads the keys in their fixed order; the first missing one fails the call.
SshOptions read_options(Args& a, bool with_command) {
  a.table(1);
  lua_State* L = a.state();
  SshOptions o;
  o.copies = MemoryCharge(job_of(L));
  o.host = required_text(a, "host", o.copies);
  o.port = static_cast<uint16_t>(lenient_number(L, "port", 65535).value_or(kDefaultPort));
  o.username = required_text(a, "username", o.copies);
  o.password = required_text(a, "password", o.copies);
  if (with_command) {
    o.command = required_text(a, "command", o.copies);
  } else {
    // Up to 2^63: beyond that no deadline is set anyway.
    o.timeout = lenient_number(L, "timeout", 9.2e18).value_or(kDefaultTimeout);
  }
  return o;
}

// A command's output, read on the script thread and charged to the job as
// it grows, then with its text until that is in the job's state. Runs in
// operations, which end before the job's context.
asio::awaitable<Completion> run_command(std::shared_ptr<net::SshConnection> connection, std::string command,
                                        JobContext& job, std::string name) {
  auto buffer = std::make_shared<BufferCharge>(job);
  auto output =
      co_await net::ssh_exec(std::move(connection), std::move(command), net::kSshOutputLimit, buffer);
  if (!output) {
    co_return buffer->refused() ? memory_error_completion()
                                : raise_completion(output.error().display(), std::move(name));
  }
  MemoryCharge charge(job);
  // The bytes, then their text.
  if (!charge.take_over(*buffer) || !charge.add(output->size())) co_return memory_error_completion();
  co_return [text = utf8_lossy(*output), charge = std::move(charge)](lua_State* L) -> int {
    lua_pushlstring(L, text.data(), text.size());
    return 1;
  };
}

Operation exec_op(SshOptions o, JobContext& job, std::string name) {
  auto address = co_await net::resolve_host(o.host);
  if (!address) co_return raise_completion(address.error().display(), std::move(name));
  auto connection = co_await net::ssh_connect(*address, o.port, std::move(o.username), std::move(o.password),
                                              &net::HostKeyStore::shared());
  if (!connection) co_return raise_completion(connection.error().display(), std::move(name));
  co_return co_await run_command(std::move(*connection), std::move(o.command), job, std::move(name));
}

Operation exec_body(Args& a) {
  return exec_op(read_options(a, true), job_of(a.state()), std::string(a.name()));
}

// Connect and log in; the result, or nothing when the limit passed first.
using Connected = std::expected<std::shared_ptr<net::SshConnection>, net::SshClientError>;

Completion client_completion(std::shared_ptr<net::SshConnection> connection);

Operation connect_op(SshOptions o, std::string name) {
  auto address = co_await net::resolve_host(o.host);
  if (!address) co_return raise_completion(address.error().display(), std::move(name));
  std::optional<Connected> connected;
  auto login = net::ssh_connect(*address, o.port, std::move(o.username), std::move(o.password),
                                &net::HostKeyStore::shared());
  if (o.timeout > kNoLimitBeyond) {
    // A limit this far off is none: the job's own time-out comes first.
    connected.emplace(co_await std::move(login));
  } else if (o.timeout > 0) {
    connected = co_await async::with_timeout(std::chrono::seconds(o.timeout), std::move(login));
  }
  if (!connected) co_return raise_completion("connection timeout", std::move(name));
  if (!*connected) co_return raise_completion(connected->error().display(), std::move(name));
  co_return client_completion(std::move(**connected));
}

Operation connect_body(Args& a) {
  return connect_op(read_options(a, false), std::string(a.name()));
}

// `copy` counts the command while the call runs.
Operation client_exec_op(std::shared_ptr<net::SshConnection> connection, std::string command,
                         [[maybe_unused]] MemoryCharge copy, JobContext& job, std::string name) {
  co_return co_await run_command(std::move(connection), std::move(command), job, std::move(name));
}

Operation client_exec_body(Args& a) {
  auto* client = lua::test_userdata<LuaSshClient>(a.state(), 1, kClientType);
  if (client == nullptr) {
    a.bad_argument(1, std::string("expected SshClient, got ") + lua_type_name(a.state(), 1));
  }
  MemoryCharge copy(job_of(a.state()));
  std::string command = a.text(2, copy);
  return client_exec_op(client->connection, std::move(command), std::move(copy), job_of(a.state()),
                        std::string(a.name()));
}

const HostFunction kClientExec{"exec", "SshClient:exec", nullptr, &client_exec_body};

// A suspending method: as every suspending function of the API, a Lua
// function that calls the host half which suspends, then the half that
// takes the result once the call resumes.
void push_suspending_method(lua_State* L, const HostFunction& fn) {
  static constexpr std::string_view kWrapper =
      "local raw, finish = ... return function(...) raw(...) return finish() end";
  if (luaL_loadbuffer(L, kWrapper.data(), kWrapper.size(), "=SshClient") != 0) lua_error(L);
  lua_pushlightuserdata(L, const_cast<HostFunction*>(&fn));
  lua_pushcclosure(L, call_suspending, 1);
  lua_pushlightuserdata(L, const_cast<HostFunction*>(&fn));
  lua_pushcclosure(L, call_finish, 1);
  lua_call(L, 2, 1);
}

Completion client_completion(std::shared_ptr<net::SshConnection> connection) {
  return [connection = std::move(connection)](lua_State* L) -> int {
    lua::push_userdata<LuaSshClient>(L, kClientType, LuaSshClient{connection});
    // The methods, set once per state on the type's metatable.
    lua_getmetatable(L, -1);
    lua_getfield(L, -1, "__index");
    const bool has_methods = lua_istable(L, -1);
    lua_pop(L, 1);
    if (!has_methods) {
      lua_createtable(L, 0, 1);
      push_suspending_method(L, kClientExec);
      lua_setfield(L, -2, "exec");
      lua_setfield(L, -2, "__index");
    }
    lua_pop(L, 1);
    return 1;
  };
}

}  // namespace

void add_ssh_module(ApiBuilder& api) {
  api.module("ssh").suspending("exec", &exec_body).suspending("connect", &connect_body);
}

}  // namespace va::script
