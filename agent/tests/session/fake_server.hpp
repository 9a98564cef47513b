// A server node for tests: registers with a relay on loopback, accepts the
// agent's connections and collects the packets of each one (in a background
// reader) so that tests can wait for them with a time limit and answer.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/src/wire/frame.hpp"
#include "protocol/src/wire/packet.hpp"
#include "transport/src/transport/endpoint.hpp"

namespace va::session::testing {

using namespace std::chrono_literals;

// An item's source arguments from key and value pairs.
inline Object args(std::vector<std::pair<std::string, Value>> pairs) {
  std::vector<std::pair<Text, Value>> out;
  for (auto& [k, v] : pairs) out.emplace_back(Text(k), std::move(v));
  return Object::from_pairs(std::move(out));
}

// One accepted connection of the agent.
class Peer {
 public:
  // How long the waits below give the agent: they end as soon as what they
  // wait for arrives, and a busy machine (under a sanitizer, beside other
  // builds) has taken more than 10 s for one reply.
  static constexpr std::chrono::milliseconds kWait{30'000};

  // Packets in arrival order; `end` is set once the stream ended or failed.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<wire::Packet> packets;
    std::vector<wire::Packet> all;
    std::optional<std::string> end;  // "" for a clean end of stream, else the error text
    // While set the reader takes nothing from the stream: the agent's writes
    // back up as behind a stalled link.
    std::atomic<bool> paused{false};
  };

  Peer(transport::Connection conn, transport::SendStream send, asio::any_io_executor ex)
      : conn_(std::move(conn)),
        send_(std::move(send)),
        ex_(std::move(ex)),
        state_(std::make_shared<State>()) {}

  std::shared_ptr<State> state() { return state_; }
  transport::Connection& connection() { return conn_; }
  void pause_reading(bool paused) { state_->paused = paused; }

  // The next packet that satisfies `pred` (earlier ones are skipped and
  // kept in all()), or nullopt after `limit`.
  std::optional<wire::Packet> next(std::function<bool(const wire::Packet&)> pred = nullptr,
                                   std::chrono::milliseconds limit = kWait) {
    std::unique_lock lock(state_->mutex);
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (!state_->packets.empty()) {
        wire::Packet p = std::move(state_->packets.front());
        state_->packets.pop_front();
        if (!pred || pred(p)) return p;
      }
      if (state_->end) return std::nullopt;
      if (state_->changed.wait_until(lock, until) == std::cv_status::timeout && state_->packets.empty()) {
        return std::nullopt;
      }
    }
  }
  template <typename M>
  std::optional<wire::Packet> next_of(std::chrono::milliseconds limit = kWait) {
    return next([](const wire::Packet& p) { return std::holds_alternative<M>(p.payload); }, limit);
  }

  // Waits until the stream ended; gives the error text ("" for a clean end).
  std::optional<std::string> wait_end(std::chrono::milliseconds limit = kWait) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, limit, [&] { return state_->end.has_value(); });
    return state_->end;
  }

  std::size_t count() {
    std::lock_guard lock(state_->mutex);
    return state_->all.size();
  }

  std::vector<wire::Packet> all() {
    std::lock_guard lock(state_->mutex);
    return state_->all;
  }

  void send(const wire::Packet& packet) {
    auto bytes = wire::encode_packet(packet);
    if (!bytes) throw std::runtime_error("packet does not encode: " + bytes.error().display());
    send_raw(*wire::encode_frame(*bytes));
  }
  void send_raw(std::vector<uint8_t> bytes) {
    auto done = asio::co_spawn(
        ex_,
        [this, bytes = std::move(bytes)]() -> asio::awaitable<bool> {
          auto w = co_await send_.write(std::span<const uint8_t>(bytes));
          if (!w) co_return false;
          co_return (co_await send_.flush()).has_value();
        },
        asio::use_future);
    done.wait_for(5s);
  }
  void close(std::uint64_t code = 0, std::string reason = "") {
    auto done = asio::co_spawn(
        ex_, [conn = conn_, reason]() mutable -> asio::awaitable<void> { co_await conn.close(0, reason); },
        asio::use_future);
    done.wait_for(5s);
    (void)code;
  }

 private:
  transport::Connection conn_;
  transport::SendStream send_;
  asio::any_io_executor ex_;
  std::shared_ptr<State> state_;
};

inline asio::awaitable<void> read_packets(std::shared_ptr<Peer::State> state, transport::RecvStream recv) {
  wire::FrameDecoder decoder;
  auto finish = [&](std::string text) {
    std::lock_guard lock(state->mutex);
    state->end = std::move(text);
    state->changed.notify_all();
  };
  for (;;) {
    auto frame = decoder.next();
    if (!frame) co_return finish(frame.error().message());
    if (*frame) {
      auto packet = wire::decode_packet(std::span<const uint8_t>(**frame));
      std::lock_guard lock(state->mutex);
      if (packet) {
        state->packets.push_back(*packet);
        state->all.push_back(std::move(*packet));
      }
      state->changed.notify_all();
      continue;
    }
    while (state->paused) {
      asio::steady_timer wait(co_await asio::this_coro::executor, 20ms);
      co_await wait.async_wait(asio::use_awaitable);
    }
    auto chunk = co_await recv.read();
    if (!chunk) co_return finish(chunk.error().display());
    if (!*chunk) co_return finish("");
    decoder.feed(std::span<const uint8_t>(**chunk));
  }
}

class FakeServer {
 public:
  FakeServer(asio::any_io_executor ex, const transport::RelayUrl& relay) : ex_(ex) {
    transport::EndpointConfig config;
    config.relays.push_back(relay);
    config.alpns = {"varnel/agent/0"};
    auto ep = transport::Endpoint::bind(ex, config);
    if (!ep) throw std::runtime_error(ep.error().display());
    endpoint_ = *ep;
    auto registered =
        asio::co_spawn(ex, endpoint_.wait_registered(std::chrono::milliseconds(5000)), asio::use_future)
            .get();
    if (!registered) throw std::runtime_error(registered.error().display());
  }
  ~FakeServer() { asio::co_spawn(ex_, endpoint_.close(), asio::use_future).wait_for(5s); }

  const transport::NodeId& node_id() const { return endpoint_.node_id(); }
  transport::Endpoint& endpoint() { return endpoint_; }

  // The next connection of the agent, with its stream open; `paused`: its
  // reader takes nothing until pause_reading(false).
  std::unique_ptr<Peer> accept(std::chrono::milliseconds limit = 20s, bool paused = false) {
    auto future = asio::co_spawn(
        ex_,
        [ep = endpoint_, ex = ex_, paused]() mutable -> asio::awaitable<std::unique_ptr<Peer>> {
          auto conn = co_await ep.accept();
          if (!conn) co_return nullptr;
          auto stream = co_await conn->accept_bi();
          if (!stream) co_return nullptr;
          auto peer = std::make_unique<Peer>(*conn, std::move(stream->first), ex);
          peer->pause_reading(paused);
          asio::co_spawn(ex, read_packets(peer->state(), std::move(stream->second)), asio::detached);
          co_return peer;
        },
        asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) return nullptr;
    return future.get();
  }

 private:
  asio::any_io_executor ex_;
  transport::Endpoint endpoint_;
};

}  // namespace va::session::testing
