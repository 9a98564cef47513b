/*
 * Reads and writes the relay's newline-ended protocol lines on a ByteStream, each under a time
 * limit. The inner read gathers chunks until a newline, pushes any bytes after it back as the
 * stream's prefix for the next reader, and checks length and characters. The outer functions run
 * the inner ones under async::with_timeout and close the stream when the limit runs out.
 */
#include "transport/src/transport/byte_stream.hpp"

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>

#include "core/src/async/timeout.hpp"

namespace va::transport {
namespace {
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Each read takes at most 512 bytes, and a buffer that reaches 512 bytes without a newline fails.
// The bytes after the newline are pushed back before the character check, so they stay on the
// stream even when the line is rejected.
asio::awaitable<std::expected<std::string, std::string>> read_line_inner(ByteStream& stream) {
  std::string buffer;
  char chunk[max_line_length];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), use_tuple);
    if (ec) {
      if (ec == asio::error::eof) co_return std::unexpected(std::string("connection closed"));
      co_return std::unexpected(ec.message());
    }
    buffer.append(chunk, n);
    auto nl = buffer.find('\n');
    if (nl != std::string::npos) {
      // The count includes the newline: a newline at index 511 gives 512 bytes and passes, while
      // one at index 512 fails.
      if (nl + 1 > max_line_length) co_return std::unexpected(std::string("line too long"));
      if (nl + 1 < buffer.size()) stream.push_prefix(buffer.substr(nl + 1));
      buffer.resize(nl);
      for (unsigned char c : buffer) {
        if (c < 0x20 || c > 0x7e) co_return std::unexpected(std::string("line is not printable ASCII"));
      }
      co_return buffer;
    }
    if (buffer.size() >= max_line_length) co_return std::unexpected(std::string("line too long"));
  }
}

// The newline is appended and the whole line goes out in one async_write; the length is not
// checked here.
asio::awaitable<std::expected<void, std::string>> write_line_inner(ByteStream& stream, std::string line) {
  line.push_back('\n');
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(line), use_tuple);
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

}  // namespace

// A step cut short may have moved part of a line: the stream can no longer
// be trusted to be at a line boundary, so it is closed.
asio::awaitable<std::expected<std::string, std::string>> read_line(
    ByteStream& stream, std::chrono::steady_clock::duration limit) {
  // An empty result from with_timeout means the limit ran out, and that case alone closes the
  // stream.
  auto result = co_await async::with_timeout(limit, read_line_inner(stream));
  if (!result) {
    stream.close();
    co_return std::unexpected(std::string("timed out"));
  }
  co_return std::move(*result);
}

asio::awaitable<std::expected<void, std::string>> write_line(ByteStream& stream, std::string line,
                                                             std::chrono::steady_clock::duration limit) {
  auto result = co_await async::with_timeout(limit, write_line_inner(stream, std::move(line)));
  if (!result) {
    stream.close();
    co_return std::unexpected(std::string("timed out"));
  }
  co_return std::move(*result);
}

}  // namespace va::transport
