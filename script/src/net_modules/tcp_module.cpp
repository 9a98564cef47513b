// The `tcp` table: plain connections (the latest one is the job's current
// connection, kept as the named value "tcp.connection"), TLS connections,
// and the methods both kinds share: length-framed JSON packets and reads to
// the end of the stream.
#include <algorithm>
#include <array>
#include <asio/redirect_error.hpp>
#include <asio/ssl/error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/src/async/timeout.hpp"
#include "core/src/log/log.hpp"
#include "core/src/lua/state.hpp"
#include "core/src/lua/value_lua.hpp"
#include "core/src/value/utf8.hpp"
#include "net/src/dns/resolver.hpp"
#include "net/src/dns/system_names.hpp"
#include "net/src/tls/check.hpp"
#include "script/src/net_modules/binding.hpp"
#include "script/src/net_modules/net_modules.hpp"
#include "script/src/net_modules/stream_lock.hpp"
#include "script/src/net_modules/tcp_packets.hpp"
#include "script/src/net_modules/tls_config.hpp"

namespace va::script {

namespace {

using namespace net_binding;
using tcp = asio::ip::tcp;

constexpr const char* kLogTarget = "lua.tcp";
constexpr const char* kCurrent = "tcp.connection";
constexpr const char* kConnectionType = "va.tcp.Connection";
constexpr const char* kTlsConnectionType = "va.tcp.TlsConnection";
constexpr uint64_t kDefaultConnectSeconds = 5;
constexpr std::size_t kRecvBuffer = 8192;

// `ended` remembers the end of the peer's stream: once it has been read,
// every later read gives it again without asking the socket (the event loop
// reports an end only once, and a second read would wait forever).
struct PlainConnection {
  explicit PlainConnection(tcp::socket s) : stream(std::move(s)) {}
  tcp::socket stream;
  StreamLock lock;
  bool ended = false;
};

struct TlsConnection {
  TlsConnection(tcp::socket s, std::shared_ptr<asio::ssl::context> c)
      : context(std::move(c)), stream(std::move(s), *context) {}
  std::shared_ptr<asio::ssl::context> context;  // outlives the stream
  asio::ssl::stream<tcp::socket> stream;
  StreamLock lock;
  bool ended = false;
};

// What a userdata holds: one handle to the shared connection. The stream
// closes when the last handle (userdata, named value, operation under way)
// is gone.
using PlainHandle = std::shared_ptr<PlainConnection>;
using TlsHandle = std::shared_ptr<TlsConnection>;

// The end of a TLS stream without a closure alert counts as a normal end.
bool is_end(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// One read of at most buffer.size() bytes; the end of the stream as eof.
template <typename Handle>
asio::awaitable<std::size_t> read_some(Handle& conn, asio::mutable_buffer buffer, std::error_code& ec) {
  ec = {};
  if (conn->ended) {
    ec = asio::error::eof;
    co_return 0;
  }
  std::size_t n =
      co_await conn->stream.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
  co_await throw_if_cancelled();
  if (is_end(ec)) {
    conn->ended = true;
    ec = asio::error::eof;
  }
  co_return n;
}

// Fills `buffer` completely, or fails (eof when the stream ends first).
template <typename Handle>
asio::awaitable<std::error_code> read_exact(Handle& conn, asio::mutable_buffer buffer) {
  std::error_code ec;
  while (buffer.size() > 0) {
    std::size_t n = co_await read_some(conn, buffer, ec);
    buffer += n;
    if (ec && buffer.size() > 0) co_return ec;
  }
  co_return std::error_code{};
}

// --- Methods shared by both kinds -----------------------------------------------

// A reading of JSON that failed: the job's stop or memory when its budget
// ended it, else the reader's error as the call's.
Completion json_failure(std::string name, JsonError error) {
  return [name = std::move(name), error](lua_State* L) -> int {
    raise_if_budget_ended(L, error);
    raise_host_error(L, error.display(), name);
  };
}

// Every buffer below is charged to the job while it lives, up to the push
// of the result into the job's state: the operation and its completion run on
// the script thread and end before the job's context does.

template <typename Handle>
Operation read_json_packet_op(Handle conn, JobContext& job, std::string name) {
  auto guard = co_await conn->lock.acquire();
  std::array<unsigned char, 4> head{};
  std::error_code ec = co_await read_exact(conn, asio::buffer(head));
  if (ec) co_return failure(name, is_end(ec) ? std::string(kUnexpectedEof) : ec.message());
  const uint32_t length = packet_length(head);
  if (auto refused = check_packet_length(length)) co_return failure(name, *refused);
  MemoryCharge charge(job);
  if (!charge.add(length)) co_return memory_error_completion();
  std::string body(length, '\0');
  if (length > 0) {
    ec = co_await read_exact(conn, asio::buffer(body));
    if (ec) co_return failure(name, is_end(ec) ? std::string(kUnexpectedEof) : ec.message());
  }
  JobJsonBudget budget(job);
  auto value = Value::deserialize_json(body, budget);
  if (!value) co_return json_failure(std::move(name), value.error());
  co_return [value = std::move(*value), charge = std::move(charge),
             budget = std::move(budget)](lua_State* L) -> int {
    lua::push_value(L, value);
    return 1;
  };
}

// The frame is made by the call and counted, in `room`, while it is written.
template <typename Handle>
Operation write_json_packet_op(Handle conn, std::string frame,
                               [[maybe_unused]] std::unique_ptr<JobJsonRoom> room, std::string name) {
  auto guard = co_await conn->lock.acquire();
  std::error_code ec;
  // The length and the body, as two writes.
  co_await asio::async_write(conn->stream, asio::buffer(frame.data(), 4),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_await throw_if_cancelled();
  if (!ec) {
    co_await asio::async_write(conn->stream, asio::buffer(frame.data() + 4, frame.size() - 4),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_await throw_if_cancelled();
  }
  if (ec) co_return failure(name, ec.message());
  log::debug(kLogTarget, "Wrote {} bytes", frame.size() - 4);
  co_return [](lua_State*) { return 0; };
}

// Bytes of a stream gathered in blocks: growing never copies what is
// held, so a flood holds at most what the cap lets in, never a doubled
// buffer on top of it.
class StreamBytes {
 public:
  std::size_t size() const { return size_; }
  void append(const char* data, std::size_t n) {
    while (n > 0) {
      if (blocks_.empty() || blocks_.back().size() == kBlock) {
        blocks_.emplace_back();
        blocks_.back().reserve(kBlock);
      }
      std::string& last = blocks_.back();
      const std::size_t take = std::min(n, kBlock - last.size());
      last.append(data, take);
      data += take;
      n -= take;
      size_ += take;
    }
  }
  // The bytes as one text; each block is freed as soon as it is copied.
  std::string take() {
    if (blocks_.size() == 1) return std::move(blocks_.front());
    std::string all;
    all.reserve(size_);
    for (std::string& b : blocks_) {
      all += b;
      std::string().swap(b);
    }
    return all;
  }

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::vector<std::string> blocks_;
  std::size_t size_ = 0;
};

// Why a read to the end gave nothing: the text of its error, or none when
// the job's memory refused the bytes.
using ReadError = std::optional<std::string>;

Completion failure_of(std::string_view name, ReadError error) {
  return error ? failure(name, std::move(*error)) : memory_error_completion();
}

// Every byte up to the end of the stream, as valid UTF-8 text. Each chunk is
// charged to the job (its cap and the budget of all jobs) before it is kept,
// so a flood fails with the memory error having held no more than the job
// may.
template <typename Handle>
asio::awaitable<std::expected<std::string, ReadError>> read_to_end(Handle& conn, MemoryCharge& charge) {
  StreamBytes bytes;
  std::array<char, 16384> buf;
  for (;;) {
    std::error_code ec;
    std::size_t n = co_await conn->stream.async_read_some(asio::buffer(buf),
                                                          asio::redirect_error(asio::use_awaitable, ec));
    co_await throw_if_cancelled();
    if (!charge.add(n)) co_return std::unexpected(ReadError());
    bytes.append(buf.data(), n);
    if (is_end(ec)) break;
    if (ec) co_return std::unexpected(ec.message());
  }
  std::string all = bytes.take();
  if (!is_valid_utf8(all)) co_return std::unexpected(std::string("stream did not contain valid UTF-8"));
  log::debug(kLogTarget, "Read {} bytes", all.size());
  co_return all;
}

template <typename Handle>
Operation read_str_op(Handle conn, JobContext& job, std::string name) {
  auto guard = co_await conn->lock.acquire();
  MemoryCharge charge(job);
  auto text = co_await read_to_end(conn, charge);
  if (!text) co_return failure_of(name, std::move(text.error()));
  co_return [text = std::move(*text), charge = std::move(charge)](lua_State* L) -> int {
    lua_pushlstring(L, text.data(), text.size());
    return 1;
  };
}

template <typename Handle>
Operation read_json_op(Handle conn, JobContext& job, std::string name) {
  auto guard = co_await conn->lock.acquire();
  MemoryCharge charge(job);
  auto text = co_await read_to_end(conn, charge);
  if (!text) co_return failure_of(name, std::move(text.error()));
  // The value made from the text is charged as it is built, beside the
  // text's charge; the text goes once it is read.
  JobJsonBudget budget(job);
  auto value = Value::deserialize_json(*text, budget);
  if (!value) co_return json_failure(std::move(name), value.error());
  std::string().swap(*text);
  charge.reset();
  co_return [value = std::move(*value), budget = std::move(budget)](lua_State* L) -> int {
    lua::push_value(L, value);
    return 1;
  };
}

// The connection a method is called on (position 1).
std::variant<PlainHandle, TlsHandle> target_of(Args& a) {
  lua_State* L = a.state();
  if (auto* plain = lua::test_userdata<PlainHandle>(L, 1, kConnectionType)) return *plain;
  if (auto* tls = lua::test_userdata<TlsHandle>(L, 1, kTlsConnectionType)) return *tls;
  a.bad_argument(1, std::string("expected Connection or TlsConnection, got ") + lua_type_name(L, 1));
}

Operation read_json_packet_body(Args& a) {
  return std::visit(
      [&](auto conn) {
        return read_json_packet_op(std::move(conn), job_of(a.state()), std::string(a.name()));
      },
      target_of(a));
}
Operation write_json_packet_body(Args& a) {
  auto target = target_of(a);
  lua_State* L = a.state();
  // The value and its text count against the job's memory: a table may
  // name one long text many times.
  std::string frame;
  auto room = std::make_unique<JobJsonRoom>(job_of(L));
  {
    const lua::CountedValue value = a.counted_value(2);
    if (!encode_packet(value.value, frame, *room)) {
      stop_if_due(L);
      lua::raise(L, "not enough memory");
    }
  }
  return std::visit(
      [&](auto conn) {
        return write_json_packet_op(std::move(conn), std::move(frame), std::move(room),
                                    std::string(a.name()));
      },
      std::move(target));
}
Operation read_str_body(Args& a) {
  return std::visit(
      [&](auto conn) { return read_str_op(std::move(conn), job_of(a.state()), std::string(a.name())); },
      target_of(a));
}
Operation read_json_body(Args& a) {
  return std::visit(
      [&](auto conn) { return read_json_op(std::move(conn), job_of(a.state()), std::string(a.name())); },
      target_of(a));
}

// The methods of both kinds, in their fixed order; their names in errors.
const HostFunction kConnectionMethods[] = {
    {"read_json_packet", "Connection:read_json_packet", nullptr, &read_json_packet_body},
    {"write_json_packet", "Connection:write_json_packet", nullptr, &write_json_packet_body},
    {"read_str", "Connection:read_str", nullptr, &read_str_body},
    {"read_json", "Connection:read_json", nullptr, &read_json_body},
};
const HostFunction kTlsConnectionMethods[] = {
    {"read_json_packet", "TlsConnection:read_json_packet", nullptr, &read_json_packet_body},
    {"write_json_packet", "TlsConnection:write_json_packet", nullptr, &write_json_packet_body},
    {"read_str", "TlsConnection:read_str", nullptr, &read_str_body},
    {"read_json", "TlsConnection:read_json", nullptr, &read_json_body},
};

// Gives the userdata's metatable (on top of the stack) its methods, once per
// state. Each method is a suspending function: the host function yields and
// a second call delivers its outcome, joined by the same small wrapper the
// module tables use.
template <std::size_t N>
void add_methods(lua_State* L, const HostFunction (&methods)[N]) {
  lua_getfield(L, -1, "__index");
  const bool done = lua_istable(L, -1);
  lua_pop(L, 1);
  if (done) return;
  static constexpr std::string_view kWrapperMaker =
      "return function(raw, finish) return function(...) raw(...) return finish() end end\n";
  lua_createtable(L, 0, static_cast<int>(N));
  for (const HostFunction& fn : methods) {
    if (luaL_loadbuffer(L, kWrapperMaker.data(), kWrapperMaker.size(), "=[host]") != 0) lua_error(L);
    lua_call(L, 0, 1);
    lua_pushlightuserdata(L, const_cast<HostFunction*>(&fn));
    lua_pushcclosure(L, call_suspending, 1);
    lua_pushlightuserdata(L, const_cast<HostFunction*>(&fn));
    lua_pushcclosure(L, call_finish, 1);
    lua_call(L, 2, 1);
    lua_setfield(L, -2, fn.key.c_str());
  }
  lua_setfield(L, -2, "__index");
}

template <typename Handle, std::size_t N>
void push_connection(lua_State* L, Handle conn, const char* type, const HostFunction (&methods)[N]) {
  lua::push_userdata<Handle>(L, type, std::move(conn));
  lua_getmetatable(L, -1);
  add_methods(L, methods);
  lua_pop(L, 1);
}

// --- Table functions -----------------------------------------------------------

std::string timeout_text(const std::string& host, uint16_t port) {
  return "Timeout connecting to " + host + ":" + std::to_string(port);
}

// A connection under the deadline (none when it cannot be represented).
asio::awaitable<std::expected<tcp::socket, std::string>> connect_within(
    asio::awaitable<std::expected<tcp::socket, std::string>> connect, std::string host, uint16_t port,
    uint64_t seconds) {
  auto limit = seconds_limit(seconds);
  if (!limit) co_return co_await std::move(connect);
  auto connected = co_await async::with_timeout(*limit, std::move(connect));
  co_await throw_if_cancelled();
  if (!connected) co_return std::unexpected(timeout_text(host, port));
  co_return std::move(*connected);
}

Operation connect_op(std::string host, uint16_t port, uint64_t seconds, std::string name) {
  // The look-up and every attempt, under the deadline.
  auto socket = co_await connect_within(connect_by_name(host, port), host, port, seconds);
  if (!socket) co_return failure(name, socket.error());
  auto conn = std::make_shared<PlainConnection>(std::move(*socket));
  co_return [conn = std::move(conn)](lua_State* L) -> int {
    push_connection(L, conn, kConnectionType, kConnectionMethods);
    // The job's current connection from now on.
    lua_pushvalue(L, -1);
    set_named_value(L, kCurrent);
    return 1;
  };
}

Operation connect_body(Args& a) {
  std::string host = a.text(1);
  auto port = static_cast<uint16_t>(a.integer(2, 65535));
  uint64_t seconds = a.opt_integer(3).value_or(kDefaultConnectSeconds);
  return connect_op(std::move(host), port, seconds, std::string(a.name()));
}

// Names the server in the handshake: a DNS name goes out as the server name
// indication (servers hosting several names need it) and is matched against
// the certificate's names; an address literal is matched against its
// addresses.
bool name_server(SSL* ssl, const std::string& host) {
  auto name = net::tls::parse_server_name(host);
  if (name && name->is_ip) {
    std::string literal = name->text;
    if (literal.size() >= 2 && literal.front() == '[') literal = literal.substr(1, literal.size() - 2);
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), literal.c_str()) == 1;
  }
  std::string dns = name ? name->text : host;
  if (dns.ends_with('.')) dns.pop_back();
  if (name) SSL_set_tlsext_host_name(ssl, dns.c_str());
  return SSL_set1_host(ssl, dns.c_str()) == 1;
}

// The name is looked up once, as the system's resolver reads it, before the
// deadline starts; the connection tries the addresses of that one answer.
Operation connect_tls_op(std::string host, uint16_t port, uint64_t seconds, std::string name) {
  auto addresses = co_await net::resolve_system(host);
  co_await throw_if_cancelled();
  if (!addresses) co_return failure(name, addresses.error().display());
  auto config = script_tls_config();
  if (!config) co_return failure(name, config.error());
  auto socket = co_await connect_within(connect_to(std::move(*addresses), port), host, port, seconds);
  if (!socket) co_return failure(name, socket.error());
  auto conn = std::make_shared<TlsConnection>(std::move(*socket), *config);
  if (!name_server(conn->stream.native_handle(), host)) co_return failure(name, "invalid server name");
  // The handshake has no deadline of its own: the job's bounds it.
  std::error_code ec;
  co_await conn->stream.async_handshake(asio::ssl::stream_base::client,
                                        asio::redirect_error(asio::use_awaitable, ec));
  co_await throw_if_cancelled();
  if (ec) co_return failure(name, ec.message());
  co_return [conn = std::move(conn)](lua_State* L) -> int {
    push_connection(L, conn, kTlsConnectionType, kTlsConnectionMethods);
    return 1;
  };
}

Operation connect_tls_body(Args& a) {
  std::string host = a.text(1);
  auto port = static_cast<uint16_t>(a.integer(2, 65535));
  uint64_t seconds = a.opt_integer(3).value_or(kDefaultConnectSeconds);
  return connect_tls_op(std::move(host), port, seconds, std::string(a.name()));
}

// The job's current connection, or the error when there is none.
PlainHandle current_of(Args& a) {
  lua_State* L = a.state();
  push_named_value(L, kCurrent);
  auto* handle = lua::test_userdata<PlainHandle>(L, -1, kConnectionType);
  PlainHandle conn = handle ? *handle : nullptr;
  lua_pop(L, 1);
  if (!conn) a.fail("no active tcp connection");
  return conn;
}

// `copy` counts the text while it is written.
Operation send_op(PlainHandle conn, std::string text, [[maybe_unused]] MemoryCharge copy, std::string name) {
  auto guard = co_await conn->lock.acquire();
  std::error_code ec;
  co_await asio::async_write(conn->stream, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  co_await throw_if_cancelled();
  if (ec) co_return failure(name, ec.message());
  co_return [](lua_State*) { return 0; };
}

// Sending without a connection fails: nothing would reach any peer.
Operation send_body(Args& a) {
  MemoryCharge copy(job_of(a.state()));
  std::string text = a.text(1, copy);
  return send_op(current_of(a), std::move(text), std::move(copy), std::string(a.name()));
}

Operation recv_op(PlainHandle conn, std::string name) {
  std::string buffer(kRecvBuffer, '\0');
  auto guard = co_await conn->lock.acquire();
  std::error_code ec;
  std::size_t n = co_await read_some(conn, asio::buffer(buffer), ec);
  if (ec && !is_end(ec)) co_return failure(name, ec.message());
  std::string text = utf8_lossy(std::string_view(buffer.data(), n));
  co_return [text = std::move(text)](lua_State* L) -> int {
    lua_pushlstring(L, text.data(), text.size());
    return 1;
  };
}

Operation recv_body(Args& a) {
  return recv_op(current_of(a), std::string(a.name()));
}

}  // namespace

void add_tcp_module(ApiBuilder& api) {
  api.module("tcp")
      .suspending("connect", &connect_body)
      .suspending("connect_tls", &connect_tls_body)
      .suspending("send", &send_body)
      .suspending("recv", &recv_body);
}

}  // namespace va::script
