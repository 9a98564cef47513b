// A byte stream to a peer or relay: a TCP socket, or TLS over TCP when the
// relay is reached by https. Bytes read ahead while parsing relay lines are
// kept as a prefix and handed out first, so nothing that follows the relay's
// "OK" line is lost to the end-to-end TLS session.
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace va::transport {

class ByteStream {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = asio::ip::tcp::socket;
  using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

  explicit ByteStream(asio::ip::tcp::socket socket) : tcp_(std::move(socket)) {}
  explicit ByteStream(std::unique_ptr<TlsStream> tls) : tls_(std::move(tls)) {}
  ByteStream(ByteStream&&) = default;
  ByteStream& operator=(ByteStream&&) = default;

  executor_type get_executor() { return lowest_layer().get_executor(); }
  lowest_layer_type& lowest_layer() { return tls_ ? tls_->next_layer() : *tcp_; }
  const lowest_layer_type& lowest_layer() const { return tls_ ? tls_->next_layer() : *tcp_; }
  bool is_tls() const { return tls_ != nullptr; }

  // Bytes that were read past a protocol line; returned before the socket's.
  void push_prefix(std::string bytes) { prefix_.insert(0, bytes); }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (!prefix_.empty() && asio::buffer_size(b) > 0) {
            std::size_t n = asio::buffer_copy(b, asio::buffer(prefix_));
            prefix_.erase(0, n);
            auto ex = asio::get_associated_executor(handler, get_executor());
            asio::post(ex, [h = std::move(handler), n]() mutable { h(std::error_code{}, n); });
            return;
          }
          if (tls_) {
            tls_->async_read_some(b, std::move(handler));
          } else {
            tcp_->async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (tls_) {
            tls_->async_write_some(b, std::move(handler));
          } else {
            tcp_->async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  // Closes the TCP socket at once (pending operations end with an error).
  void close() {
    std::error_code ignored;
    lowest_layer().close(ignored);
  }

 private:
  std::optional<asio::ip::tcp::socket> tcp_;
  std::unique_ptr<TlsStream> tls_;
  std::string prefix_;
};

// Relay lines: ASCII, ended by "\n", at most 512 bytes including it.
inline constexpr std::size_t max_line_length = 512;

// Reads one line (without its "\n") from `stream`; bytes past the line are
// pushed back as the stream's prefix. Fails on a too-long line, a non-ASCII
// byte, end of stream or "timed out" after `limit`; a line cut short by the
// limit leaves the stream closed.
asio::awaitable<std::expected<std::string, std::string>> read_line(ByteStream& stream,
                                                                   std::chrono::steady_clock::duration limit);
// Writes `line` and "\n" within `limit`; a write cut short by the limit
// leaves the stream closed ("timed out").
asio::awaitable<std::expected<void, std::string>> write_line(ByteStream& stream, std::string line,
                                                             std::chrono::steady_clock::duration limit);

}  // namespace va::transport
