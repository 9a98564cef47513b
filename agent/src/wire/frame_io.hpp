// Frames over an asio byte stream, for coroutine sessions.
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
#include <system_error>
#include <vector>

#include "agent/src/wire/frame.hpp"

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

}  // namespace va::wire
