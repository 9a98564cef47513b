#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <deque>

#include "protocol/src/wire/frame.hpp"
#include "protocol/src/wire/frame_io.hpp"
#include "protocol/src/wire/packet.hpp"
#include "protocol/tests/wire/wire_test_util.hpp"

namespace va::wire {
namespace {

using test::hex;
using test::to_hex;

// ASSERT_* cannot be used in a coroutine: check, then leave it.
#define CO_ASSERT(cond)     \
  do {                      \
    EXPECT_TRUE(cond);      \
    if (!(cond)) co_return; \
  } while (0)

std::vector<uint8_t> frame_of(std::size_t payload_size, uint8_t fill = 0xAB) {
  return encode_frame(std::vector<uint8_t>(payload_size, fill)).value();
}

TEST(WireFrame, LimitIsInclusiveOnWritingAndReading) {
  EXPECT_TRUE(encode_frame(std::vector<uint8_t>(kMaxFrameLength)).has_value());
  auto too_big = encode_frame(std::vector<uint8_t>(kMaxFrameLength + 1));
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().message(), "frame size too big");
  auto header = frame_header(kMaxFrameLength).value();
  EXPECT_EQ(to_hex(std::vector<uint8_t>(header.begin(), header.end())), "00 80 00 00");

  FrameDecoder ok;
  ok.feed(frame_of(kMaxFrameLength));
  auto f = ok.next();
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->has_value());
  EXPECT_EQ((*f)->size(), kMaxFrameLength);
  EXPECT_FALSE(ok.finish());

  FrameDecoder bad;
  bad.feed(hex("00 80 00 01"));  // 8,388,609: refused from the header alone
  auto e = bad.next();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "frame size too big");
  bad.feed(hex("00 00 00 00"));
  EXPECT_FALSE(bad.next().has_value()) << "a stream past a bad header cannot be trusted again";
}

TEST(WireFrame, BytesArrivingOneByOneMakeWholeFrames) {
  std::vector<uint8_t> stream;
  std::vector<std::vector<uint8_t>> payloads = {
      hex("01 01 08"), {}, hex("00 08"), std::vector<uint8_t>(70000, 7)};
  for (const auto& p : payloads) {
    auto f = encode_frame(p).value();
    stream.insert(stream.end(), f.begin(), f.end());
  }
  FrameDecoder d;
  std::vector<std::vector<uint8_t>> got;
  for (uint8_t b : stream) {
    d.feed(std::span<const uint8_t>(&b, 1));
    auto f = d.next();
    ASSERT_TRUE(f.has_value());
    if (*f) got.push_back(std::move(**f));
  }
  ASSERT_EQ(got.size(), payloads.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], payloads[i]) << i;
  EXPECT_FALSE(d.finish());

  // An empty frame is a frame whose packet then fails to decode.
  EXPECT_EQ(decode_packet(got[1]).error().kind(), WireError::Kind::EndOfInput);
}

TEST(WireFrame, SeveralFramesInOneChunkAndAPartialTail) {
  FrameDecoder d;
  auto a = frame_of(3, 1), b = frame_of(5, 2), c = frame_of(10, 3);
  std::vector<uint8_t> chunk;
  chunk.insert(chunk.end(), a.begin(), a.end());
  chunk.insert(chunk.end(), b.begin(), b.end());
  chunk.insert(chunk.end(), c.begin(), c.begin() + 6);  // header and 2 of 10 bytes
  d.feed(chunk);
  EXPECT_EQ(d.next().value()->size(), 3u);
  EXPECT_EQ(d.next().value()->size(), 5u);
  EXPECT_FALSE(d.next().value().has_value());
  EXPECT_EQ(d.wanted(), 8u);
  EXPECT_EQ(d.finish().message(), "bytes remaining on stream");
  d.feed(std::span<const uint8_t>(c.data() + 6, c.size() - 6));
  EXPECT_EQ(d.next().value().value(), std::vector<uint8_t>(10, 3));
  EXPECT_FALSE(d.finish());
  // A partial header is also a partial frame.
  d.feed(hex("00 00"));
  EXPECT_EQ(d.finish().message(), "bytes remaining on stream");
}

// Runs `fn` as a coroutine on a fresh io_context and returns when it is done.
template <typename Fn>
void run_coro(Fn fn) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await fn(io);
        done = true;
      },
      asio::detached);
  io.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(done) << "the coroutine did not finish";
}

TEST(WireFrameIo, FramesTravelOverAStream) {
  run_coro([](asio::io_context& io) -> asio::awaitable<void> {
    asio::local::stream_protocol::socket a(io), b(io);
    asio::local::connect_pair(a, b);
    auto ping = encode_packet(Packet{1, msg::Ping{}}).value();
    std::vector<uint8_t> big(3 << 20, 0x5A);
    FrameDecoder decoder;
    // Write the big frame from a separate coroutine: it does not fit in the socket buffer.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          EXPECT_FALSE(co_await async_write_frame(a, ping));
          EXPECT_FALSE(co_await async_write_frame(a, big));
          EXPECT_FALSE(co_await async_write_frame(a, std::span<const uint8_t>()));
          a.shutdown(asio::socket_base::shutdown_send);
        },
        asio::detached);
    auto f1 = co_await async_read_frame(b, decoder);
    EXPECT_EQ(to_hex(f1.value().value()), "01 01 08");
    auto f2 = co_await async_read_frame(b, decoder);
    EXPECT_EQ(f2.value().value().size(), big.size());
    auto f3 = co_await async_read_frame(b, decoder);
    EXPECT_TRUE(f3.value().value().empty());
    auto end = co_await async_read_frame(b, decoder);
    CO_ASSERT(end.has_value());
    EXPECT_FALSE(end->has_value()) << "a clean end of stream";
  });
}

TEST(WireFrameIo, WritingMoreThanTheLimitSendsNothing) {
  run_coro([](asio::io_context& io) -> asio::awaitable<void> {
    asio::local::stream_protocol::socket a(io), b(io);
    asio::local::connect_pair(a, b);
    std::vector<uint8_t> huge(kMaxFrameLength + 1);
    auto ec = co_await async_write_frame(a, huge);
    EXPECT_EQ(ec.message(), "frame size too big");
    a.shutdown(asio::socket_base::shutdown_send);
    FrameDecoder decoder;
    auto end = co_await async_read_frame(b, decoder);
    CO_ASSERT(end.has_value());
    EXPECT_FALSE(end->has_value());
  });
}

TEST(WireFrameIo, StreamEndingInsideAFrameIsAnError) {
  run_coro([](asio::io_context& io) -> asio::awaitable<void> {
    asio::local::stream_protocol::socket a(io), b(io);
    asio::local::connect_pair(a, b);
    auto frame = frame_of(10);
    co_await asio::async_write(a, asio::buffer(frame.data(), 7), asio::use_awaitable);
    a.shutdown(asio::socket_base::shutdown_send);
    FrameDecoder decoder;
    auto r = co_await async_read_frame(b, decoder);
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().message(), "bytes remaining on stream");
  });
}

TEST(WireFrameIo, HeaderAboveTheLimitFailsTheRead) {
  run_coro([](asio::io_context& io) -> asio::awaitable<void> {
    asio::local::stream_protocol::socket a(io), b(io);
    asio::local::connect_pair(a, b);
    auto header = hex("00 80 00 01 00 00");
    co_await asio::async_write(a, asio::buffer(header), asio::use_awaitable);
    FrameDecoder decoder;
    auto r = co_await async_read_frame(b, decoder);
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().message(), "frame size too big");
  });
}

TEST(WireFrameIo, AnAbandonedReadKeepsItsPartialFrame) {
  using namespace asio::experimental::awaitable_operators;
  run_coro([](asio::io_context& io) -> asio::awaitable<void> {
    asio::local::stream_protocol::socket a(io), b(io);
    asio::local::connect_pair(a, b);
    auto frame = frame_of(100, 9);
    FrameDecoder decoder;
    // Half a frame arrives, then the select takes the timer branch.
    co_await asio::async_write(a, asio::buffer(frame.data(), 50), asio::use_awaitable);
    asio::steady_timer timer(io, std::chrono::milliseconds(50));
    auto first = co_await (async_read_frame(b, decoder) || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u) << "the timer wins while the frame is incomplete";
    EXPECT_EQ(decoder.buffered(), 50u);
    // The rest arrives; the next read completes the same frame.
    co_await asio::async_write(a, asio::buffer(frame.data() + 50, frame.size() - 50), asio::use_awaitable);
    auto second = co_await async_read_frame(b, decoder);
    EXPECT_EQ(second.value().value(), std::vector<uint8_t>(100, 9));
  });
}

// A stream that hands out chunks, like the transport's receive half.
struct FakeError {
  std::string text;
  std::string display() const { return text; }
};

struct FakeRecv {
  using Chunk = std::optional<std::vector<uint8_t>>;  // nullopt: end of stream
  explicit FakeRecv(asio::io_context& io) : wake(io) {}
  // Takes a chunk only when it completes: an abandoned read takes nothing.
  asio::awaitable<std::expected<Chunk, FakeError>> read() {
    for (;;) {
      if (!queue.empty()) {
        Chunk c = std::move(queue.front());
        queue.pop_front();
        if (c && c->empty()) co_return std::unexpected(FakeError{"connection lost"});
        co_return c;
      }
      wake.expires_at(asio::steady_timer::time_point::max());
      co_await wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none)
        co_return std::unexpected(FakeError{"abandoned"});
    }
  }
  // An empty chunk stands for a lost connection.
  void push(Chunk c) {
    queue.push_back(std::move(c));
    wake.cancel();
  }
  std::deque<Chunk> queue;
  asio::steady_timer wake;
};

struct FakeSend {
  asio::awaitable<std::expected<void, FakeError>> write(std::span<const uint8_t> bytes) {
    if (fail) co_return std::unexpected(FakeError{"connection lost"});
    out.insert(out.end(), bytes.begin(), bytes.end());
    co_return std::expected<void, FakeError>();
  }
  std::vector<uint8_t> out;
  bool fail = false;
};

TEST(WireFrameChunks, ReadAndWriteOverAChunkStream) {
  using namespace asio::experimental::awaitable_operators;
  run_coro([](asio::io_context& io) -> asio::awaitable<void> {
    FakeSend send;
    auto ping = encode_packet(Packet{1, msg::Ping{}}).value();
    EXPECT_TRUE((co_await write_frame(send, ping)).has_value());
    EXPECT_TRUE((co_await write_frame(send, std::span<const uint8_t>())).has_value());
    EXPECT_EQ(to_hex(send.out), "00 00 00 03 01 01 08 00 00 00 00");
    std::vector<uint8_t> huge(kMaxFrameLength + 1);
    auto too_big = co_await write_frame(send, huge);
    CO_ASSERT(!too_big.has_value());
    EXPECT_EQ(too_big.error().display(), "frame size too big");
    EXPECT_EQ(send.out.size(), 11u) << "nothing of a refused frame is written";
    send.fail = true;
    auto failed = co_await write_frame(send, ping);
    CO_ASSERT(!failed.has_value());
    EXPECT_EQ(failed.error().stream_error()->text, "connection lost");

    // Half a frame, an abandoned read, then the rest: nothing is lost.
    FakeRecv recv(io);
    FrameDecoder decoder;
    recv.push(std::vector<uint8_t>(send.out.begin(), send.out.begin() + 5));
    asio::steady_timer timer(io, std::chrono::milliseconds(30));
    auto first = co_await (read_frame(recv, decoder) || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);
    recv.push(std::vector<uint8_t>(send.out.begin() + 5, send.out.end()));
    auto f1 = co_await read_frame(recv, decoder);
    EXPECT_EQ(to_hex(f1.value().value()), "01 01 08");
    auto f2 = co_await read_frame(recv, decoder);
    EXPECT_TRUE(f2.value().value().empty());

    // The stream's own error, and an end inside a frame.
    recv.push(std::vector<uint8_t>());
    auto lost = co_await read_frame(recv, decoder);
    CO_ASSERT(!lost.has_value());
    EXPECT_EQ(lost.error().display(), "connection lost");
    recv.push(hex("00 00 00 05 01"));
    recv.push(std::nullopt);
    auto cut = co_await read_frame(recv, decoder);
    CO_ASSERT(!cut.has_value());
    EXPECT_EQ(cut.error().display(), "bytes remaining on stream");
    EXPECT_NE(cut.error().frame_error(), nullptr);
  });
}

TEST(WireFrameChunks, CleanEndAndOversizedHeader) {
  run_coro([](asio::io_context& io) -> asio::awaitable<void> {
    FakeRecv recv(io);
    FrameDecoder decoder;
    recv.push(std::nullopt);
    auto end = co_await read_frame(recv, decoder);
    CO_ASSERT(end.has_value());
    EXPECT_FALSE(end->has_value());

    FakeRecv recv2(io);
    FrameDecoder decoder2;
    recv2.push(hex("00 80 00 01"));
    auto big = co_await read_frame(recv2, decoder2);
    CO_ASSERT(!big.has_value());
    EXPECT_EQ(big.error().display(), "frame size too big");
  });
}

}  // namespace
}  // namespace va::wire
