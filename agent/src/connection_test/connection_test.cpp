/*
 * Performs a one-shot connectivity check against a server node on its own asio thread pool.
 * test_connection_command parses the relay URL, starts the pool, binds an endpoint, parses the
 * node id and then blocks on test_connect through a future. Every exit path drops the endpoint
 * before stop_pool, so the connection can close while the runtime still runs. Output goes through
 * the Console functions and fatal failures through the given `fatal` callback.
 */
#include "agent/src/connection_test/connection_test.hpp"

#include <fmt/format.h>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "agent/src/panic/panic.hpp"
#include "core/src/log/log.hpp"
#include "protocol/src/wire/debug.hpp"
#include "protocol/src/wire/frame.hpp"
#include "protocol/src/wire/packet.hpp"

namespace va::agent {
namespace {

void write_to(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  // Flushing after each write keeps test output in order even when stdout and stderr share a
  // terminal.
  std::fflush(stream);
}

std::string frame_error_text(std::error_code ec) {
  if (ec == wire::FrameErrc::TooBig) return "Frame(TooBig, \"frame size too big\")";
  if (ec == wire::FrameErrc::BytesRemaining) return "Frame(BytesRemaining, \"bytes remaining on stream\")";
  // The two known frame errors get fixed texts. Any other code's message is quoted with fmt's
  // debug format, so quotes and control characters in it appear escaped.
  return fmt::format("Frame({:?})", ec.message());
}

}  // namespace

Console Console::standard() {
  return Console{[](std::string_view t) { write_to(stdout, t); },
                 [](std::string_view t) { write_to(stderr, t); }};
}

std::string byte_string(std::span<const std::uint8_t> bytes) {
  std::string out = "b\"";
  for (std::uint8_t b : bytes) {
    // Example: the bytes 41 00 FF render as b"A\0\xff".
    switch (b) {
      case 0x00: out += "\\0"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0D: out += "\\r"; break;
      case 0x22: out += "\\\""; break;
      case 0x5C: out += "\\\\"; break;
      default:
        if (b >= 0x20 && b <= 0x7E) {
          out.push_back(static_cast<char>(b));
        } else {
          out += fmt::format("\\x{:02x}", b);
        }
    }
  }
  out += '"';
  return out;
}

asio::awaitable<std::expected<void, ClientError>> test_connect(transport::Endpoint endpoint,
                                                               transport::NodeId node,
                                                               const Console& console) {
  auto connection = co_await endpoint.connect(node, std::string(AGENT_ALPN));
  if (!connection) co_return std::unexpected(ClientError::connect(connection.error()));
  console.out(fmt::format("Connected to node {}\n", node.to_hex()));

  auto stream = co_await connection->open_bi();
  if (!stream) co_return std::unexpected(ClientError::connection(stream.error()));
  auto& [send, recv] = *stream;

  wire::Packet ping{1, wire::msg::Ping{}};
  log::debug("agent::client", "Sending packet: {}", wire::debug(ping));
  auto encoded = wire::encode_packet(ping);
  if (!encoded) co_return std::unexpected(ClientError::encoding(encoded.error()));
  auto frame = wire::encode_frame(*encoded);
  if (!frame) co_return std::unexpected(ClientError::io(frame.error().message()));
  // The frame is written whole and then flushed, so the Ping reaches the server before the reply
  // is awaited.
  if (auto w = co_await send.write(*frame); !w)
    co_return std::unexpected(ClientError::io(w.error().display()));
  if (auto f = co_await send.flush(); !f) co_return std::unexpected(ClientError::io(f.error().display()));
  console.out("Ping sent\n");

  // The first frame back, shown undecoded; a read error is shown too, and
  // the end of the stream shows nothing.
  wire::FrameDecoder decoder;
  // next() gives an error, a complete frame, or nothing yet. Only in the last case is more read,
  // in chunks of at most 64 KiB, and each case that prints ends the loop after one line.
  for (;;) {
    auto next = decoder.next();
    if (!next) {
      console.out(fmt::format("Received packet: Err({})\n", frame_error_text(next.error())));
      break;
    }
    if (*next) {
      console.out(fmt::format("Received packet: Ok({})\n", byte_string(**next)));
      break;
    }
    auto chunk = co_await recv.read(64 * 1024);
    if (!chunk) {
      console.out(fmt::format("Received packet: Err(Connection({:?}))\n", chunk.error().display()));
      break;
    }
    // An empty optional means the peer ended the stream. finish() reports leftover bytes, and a
    // clean end prints no line.
    if (!*chunk) {
      if (auto end = decoder.finish())
        console.out(fmt::format("Received packet: Err({})\n", frame_error_text(end)));
      break;
    }
    decoder.feed(std::span<const std::uint8_t>(**chunk));
  }
  // Once the Ping has been sent, the result is success whatever came back.
  co_return std::expected<void, ClientError>{};
}

int test_connection_command(std::string_view node_id_text, const Console& console,
                            const std::function<void(std::string_view)>& fatal) {
  auto relay = transport::RelayUrl::parse(relay_url_text());
  if (!relay) {
    fatal(fmt::format("Failed to parse relay URL: {}", relay.error()));
    return kPanicExitStatus;
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  // hardware_concurrency may return 0, so at least one thread runs the io_context.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  // Dropping the work guard lets io.run return once pending work is done. The loop polls every 5
  // ms for up to 3 seconds and then stops the context, so a stuck operation cannot block the join.
  auto stop_pool = [&] {
    // Lets a released connection send its CLOSE, then ends the runtime.
    work.reset();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!io.stopped() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    io.stop();
    for (auto& t : pool) t.join();
  };

  transport::EndpointConfig config;
  config.relays.push_back(*relay);
  config.resolve = &agent::resolve_relay_host;
  auto endpoint = transport::Endpoint::bind(io.get_executor(), std::move(config));
  if (!endpoint) {
    stop_pool();
    fatal(fmt::format("Failed to bind endpoint: {}", endpoint.error().display()));
    return kPanicExitStatus;
  }

  console.out(fmt::format("Testing connection to node {}\n", node_id_text));
  // The "Testing connection" line is printed before parsing, so it appears even for a node id that
  // turns out invalid.
  auto node = transport::NodeId::parse(node_id_text);
  if (!node) {
    endpoint = {};
    stop_pool();
    fatal(fmt::format("Invalid node ID: {}", node.error().display()));
    return kPanicExitStatus;
  }

  auto done = asio::co_spawn(io, test_connect(*endpoint, *node, console), asio::use_future);
  std::expected<void, ClientError> result;
  try {
    // get() rethrows an exception that escaped the coroutine; that case is reported as fatal with
    // status kPanicExitStatus rather than as a failed test.
    result = done.get();
  } catch (const std::exception& e) {
    endpoint = {};
    stop_pool();
    fatal(fmt::format("Connection test failed: {}", e.what()));
    return kPanicExitStatus;
  }
  endpoint = {};
  stop_pool();
  if (result) {
    console.out(fmt::format("Connection to node {} successful\n", node_id_text));
    return 0;
  }
  console.err(fmt::format("Failed to connect to node {}: {}\n", node_id_text, result.error().display()));
  return 1;
}

// The program's form: writes to the standard streams and sends fatal messages to panic_hook.
int test_connection_command(std::string_view node_id_text) {
  return test_connection_command(node_id_text, Console::standard(),
                                 [](std::string_view message) { panic_hook(message); });
}

}  // namespace va::agent
