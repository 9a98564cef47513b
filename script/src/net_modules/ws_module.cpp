// The `ws` table: `ws.send_recv` opens a plain WebSocket connection, sends
// one text message and returns the text of the server's next message. A
// ping meanwhile is answered and the wait goes on. The connection is dropped
// without a closing handshake on every way out of the call.
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <optional>
#include <string>

#include "net/src/ws/websocket.hpp"
#include "script/src/net_modules/binding.hpp"
#include "script/src/net_modules/net_modules.hpp"

namespace va::script {

namespace {

using namespace net_binding;
namespace wsp = net::ws;
using tcp = asio::ip::tcp;

constexpr std::string_view kSchemeError = "URL error: URL scheme not supported";
constexpr std::string_view kNotText = "runtime error: ws binary messsages not supported";

void random_mask(uint8_t (&mask)[4]) {
  if (RAND_bytes(mask, 4) != 1) {
    for (auto& b : mask) b = static_cast<uint8_t>(std::rand());
  }
}

std::string io_error(const std::error_code& ec) {
  return "IO error: " + ec.message();
}

// Reads more bytes into `buffer`; false with `error` set on failure or end.
asio::awaitable<bool> read_more(tcp::socket& socket, std::string& buffer, std::string& error,
                                std::string_view at_end) {
  std::array<char, 16384> chunk;
  std::error_code ec;
  std::size_t n =
      co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
  co_await throw_if_cancelled();
  buffer.append(chunk.data(), n);
  if (ec == asio::error::eof) {
    error = at_end;
    co_return false;
  }
  if (ec) {
    error = io_error(ec);
    co_return false;
  }
  co_return true;
}

// Why a call gave no answer: the text of its error, or none when the job's
// memory refused what the answer needed.
using Refusal = std::optional<std::string>;

// What the reader holds for the job, charged before it grows: its receive
// buffer (whose allocation stays touched up to the most it held until the
// call ends), the message under way, and while a frame is taken out, the
// frame's copy and its share of the message.
class Holdings {
 public:
  explicit Holdings(MemoryCharge& charge) : charge_(charge) {}
  bool fit(const std::string& buffer, const wsp::Assembler& assembler, std::size_t frame = 0) {
    buffer_ = std::max(buffer_, buffer.size());
    return charge_.resize(buffer_ + assembler.pending() + 2 * frame);
  }

 private:
  MemoryCharge& charge_;
  std::size_t buffer_ = 0;
};

asio::awaitable<std::expected<std::string, Refusal>> send_recv(std::string url_text, std::string message,
                                                               MemoryCharge& charge) {
  auto url = wsp::parse_url(url_text);
  if (!url) co_return std::unexpected(url.error());
  uint16_t port = 0;
  if (url->port) {
    port = *url->port;
  } else if (url->scheme == "ws") {
    port = 80;
  } else if (url->scheme == "wss") {
    port = 443;
  } else {
    co_return std::unexpected(std::string(kSchemeError));
  }
  auto connected = co_await connect_by_name(url->host, port);
  if (!connected) co_return std::unexpected("IO error: " + connected.error());
  tcp::socket socket = std::move(*connected);
  // Encrypted connections are not made; the one just opened closes with
  // the socket.
  if (url->scheme == "wss") co_return std::unexpected(std::string("URL error: TLS support not compiled in"));
  if (url->scheme != "ws") co_return std::unexpected(std::string(kSchemeError));

  const std::string key = wsp::new_key();
  std::error_code ec;
  co_await asio::async_write(socket, asio::buffer(wsp::handshake_request(*url, key)),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_await throw_if_cancelled();
  if (ec) co_return std::unexpected(io_error(ec));
  std::string buffer;
  std::string error;
  wsp::Assembler assembler;
  Holdings held(charge);
  std::size_t head = 0;
  for (;;) {
    auto found = wsp::find_head(buffer);
    if (!found) co_return std::unexpected(found.error());
    if (*found) {
      head = **found;
      break;
    }
    if (!co_await read_more(socket, buffer, error,
                            "WebSocket protocol error: connection closed during the handshake")) {
      co_return std::unexpected(error);
    }
    if (!held.fit(buffer, assembler)) co_return std::unexpected(Refusal());
  }
  if (auto ok = wsp::check_handshake(std::string_view(buffer).substr(0, head), key); !ok) {
    co_return std::unexpected(ok.error());
  }
  buffer.erase(0, head);

  uint8_t mask[4];
  random_mask(mask);
  co_await asio::async_write(socket, asio::buffer(wsp::client_frame(wsp::Opcode::Text, message, mask)),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_await throw_if_cancelled();
  if (ec) co_return std::unexpected(io_error(ec));

  for (;;) {
    // Room for a whole frame's copy and its share of the message before
    // the copy is made.
    if (auto length = wsp::payload_length(buffer); length && *length <= buffer.size()) {
      if (!held.fit(buffer, assembler, *length)) co_return std::unexpected(Refusal());
    }
    auto parsed = wsp::parse_frame(buffer);
    if (!parsed) co_return std::unexpected(parsed.error());
    if (!*parsed) {
      if (!co_await read_more(socket, buffer, error,
                              "WebSocket protocol error: Connection reset without closing handshake")) {
        co_return std::unexpected(error);
      }
      if (!held.fit(buffer, assembler)) co_return std::unexpected(Refusal());
      continue;
    }
    buffer.erase(0, (*parsed)->used);
    auto complete = assembler.push(std::move((*parsed)->frame));
    if (!complete) co_return std::unexpected(complete.error());
    if (!*complete) {
      held.fit(buffer, assembler);  // less than before: always fits
      continue;
    }
    auto& m = **complete;
    if (m.opcode == wsp::Opcode::Text) co_return std::move(m.payload);
    if (m.opcode == wsp::Opcode::Ping) {
      // Answered, and the answer to the question is still to come.
      random_mask(mask);
      co_await asio::async_write(socket, asio::buffer(wsp::client_frame(wsp::Opcode::Pong, m.payload, mask)),
                                 asio::redirect_error(asio::use_awaitable, ec));
      co_await throw_if_cancelled();
      if (ec) co_return std::unexpected(io_error(ec));
      continue;
    }
    co_return std::unexpected(std::string(kNotText));
  }
}

// The charge outlives the reader's buffers and stays, for the answer alone,
// until the answer is in the job's state; operation and completion run on
// the script thread and end before the job's context.
// `copies` counts the URL and the message (and the frame made of it) while
// the call runs.
Operation send_recv_op(std::string url, std::string message, [[maybe_unused]] MemoryCharge copies,
                       JobContext& job, std::string name) {
  MemoryCharge charge(job);
  auto answer = co_await send_recv(std::move(url), std::move(message), charge);
  if (!answer)
    co_return answer.error() ? failure(name, std::move(*answer.error())) : memory_error_completion();
  charge.resize(answer->size());  // less than it held: always fits
  co_return [text = std::move(*answer), charge = std::move(charge)](lua_State* L) -> int {
    lua_pushlstring(L, text.data(), text.size());
    return 1;
  };
}

Operation send_recv_body(Args& a) {
  lua_State* L = a.state();
  MemoryCharge copies(job_of(L));
  std::string url = a.text(1, copies);
  std::string message = a.text(2, copies);
  copies.add_or_raise(L, text_bytes(message.size() + 14));  // the frame: a head of at most 14 bytes
  return send_recv_op(std::move(url), std::move(message), std::move(copies), job_of(L),
                      std::string(a.name()));
}

}  // namespace

void add_ws_module(ApiBuilder& api) {
  api.module("ws").suspending("send_recv", &send_recv_body);
}

}  // namespace va::script
