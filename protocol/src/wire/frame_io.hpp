// Frames over a byte stream, for coroutine sessions: an asio stream
// (async_read_some / async_write_some), or a stream whose read() hands out
// chunks and whose write() queues bytes (the peer-to-peer transport's halves).
//
// async_read_frame keeps everything it has received in the caller's
// FrameDecoder, so abandoning it (the other branch of a select won, a
// deadline fired) never loses bytes: the next call continues the same frame.
// async_write_frame writes the header and the payload of one frame; the
// caller flushes if its stream buffers.
#pragma once

#include <algorithm>
#include <array>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

#include "protocol/src/wire/frame.hpp"

namespace va::wire {

// One payload, nullopt at a clean end of the stream, or an error: TooBig for
// a header above the limit, BytesRemaining when the stream ends inside a
// frame, or the stream's own error.
using FrameReadResult = std::expected<std::optional<std::vector<uint8_t>>, std::error_code>;

template <typename Stream>
asio::awaitable<FrameReadResult> async_read_frame(Stream& stream, FrameDecoder& decoder) {
  constexpr std::size_t kChunk = 64 * 1024;
  for (;;) {
    auto frame = decoder.next();
    if (!frame) co_return std::unexpected(frame.error());
    if (*frame) co_return std::move(*frame);
    auto room = decoder.prepare(kChunk);
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(room.data(), room.size()),
                                                   asio::experimental::as_tuple(asio::use_awaitable));
    // Bytes that arrived together with an error still belong to the stream.
    decoder.commit(n);
    if (ec == asio::error::eof) {
      auto last = decoder.next();
      if (!last) co_return std::unexpected(last.error());
      if (*last) co_return std::move(*last);  // the end is seen again by the next call
      if (auto err = decoder.finish()) co_return std::unexpected(err);
      co_return std::nullopt;
    }
    if (ec) co_return std::unexpected(ec);
  }
}

template <typename Stream>
asio::awaitable<std::error_code> async_write_frame(Stream& stream, std::span<const uint8_t> payload) {
  auto header = frame_header(payload.size());
  if (!header) co_return header.error();
  const std::size_t total = kFrameHeaderLength + payload.size();
  std::size_t done = 0;
  while (done < total) {
    std::array<asio::const_buffer, 2> bufs;
    if (done < kFrameHeaderLength) {
      bufs = {asio::buffer(header->data() + done, kFrameHeaderLength - done),
              asio::buffer(payload.data(), payload.size())};
    } else {
      std::size_t off = done - kFrameHeaderLength;
      bufs = {asio::buffer(payload.data() + off, payload.size() - off), asio::const_buffer()};
    }
    auto [ec, n] = co_await stream.async_write_some(bufs, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    if (n == 0) co_return make_error_code(FrameErrc::WriteZero);
    done += n;
  }
  co_return std::error_code();
}

// --- streams that read in chunks -------------------------------------------
//
// `recv.read()` is an awaitable of std::expected<std::optional<bytes>, E>
// (nullopt at the end of the stream) that loses nothing when abandoned;
// `send.write(span)` an awaitable of std::expected<void, E>.

// The end of a frame read or write: the stream's own error, or a frame error
// (TooBig, BytesRemaining).
template <typename E>
class FrameStreamError {
 public:
  FrameStreamError(std::error_code ec) : error_(ec) {}  // NOLINT: implicit, like the errors it holds
  FrameStreamError(E e) : error_(std::move(e)) {}       // NOLINT

  // The frame error, if it is one.
  const std::error_code* frame_error() const { return std::get_if<std::error_code>(&error_); }
  // The stream's error, if it is one.
  const E* stream_error() const { return std::get_if<E>(&error_); }
  std::string display() const {
    if (auto* ec = frame_error()) return ec->message();
    return std::get<E>(error_).display();
  }

 private:
  std::variant<std::error_code, E> error_;
};

template <typename Recv>
using ChunkReadResult = typename decltype(std::declval<Recv&>().read())::value_type;
template <typename Recv>
using ChunkStreamError = typename ChunkReadResult<Recv>::error_type;

// One payload, nullopt at a clean end of the stream, or the error.
template <typename Recv>
asio::awaitable<std::expected<std::optional<std::vector<uint8_t>>, FrameStreamError<ChunkStreamError<Recv>>>>
read_frame(Recv& recv, FrameDecoder& decoder) {
  using Error = FrameStreamError<ChunkStreamError<Recv>>;
  for (;;) {
    auto frame = decoder.next();
    if (!frame) co_return std::unexpected(Error(frame.error()));
    if (*frame) co_return std::move(*frame);
    auto chunk = co_await recv.read();
    if (!chunk) co_return std::unexpected(Error(std::move(chunk.error())));
    if (!*chunk) {
      if (auto err = decoder.finish()) co_return std::unexpected(Error(err));
      co_return std::nullopt;
    }
    decoder.feed(**chunk);
  }
}

// Writes the header and the payload of one frame; the caller flushes. A
// payload above the limit fails with TooBig and nothing is written.
template <typename Send>
auto write_frame(Send& send, std::span<const uint8_t> payload) -> asio::awaitable<
    std::expected<void, FrameStreamError<typename decltype(send.write(payload))::value_type::error_type>>> {
  using Error = FrameStreamError<typename decltype(send.write(payload))::value_type::error_type>;
  auto header = frame_header(payload.size());
  if (!header) co_return std::unexpected(Error(header.error()));
  auto h = co_await send.write(std::span<const uint8_t>(header->data(), header->size()));
  if (!h) co_return std::unexpected(Error(std::move(h.error())));
  if (!payload.empty()) {
    auto p = co_await send.write(payload);
    if (!p) co_return std::unexpected(Error(std::move(p.error())));
  }
  co_return std::expected<void, Error>();
}

}  // namespace va::wire
