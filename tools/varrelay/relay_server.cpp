/*
 * The relay accepts TCP connections, with TLS when a certificate is configured, greets each with a
 * fresh random nonce and acts on the first line it reads back. LISTEN registers a signed node on a
 * control stream that is kept open with PING/PONG. CONNECT parks the dialler under a new token and
 * sends INCOMING to that node's listener. ACCEPT on the listener's new connection fills that token
 * and wakes the dialler, after which two pumps splice the pair. The maps are touched only on the
 * io_context's thread: stop and reset_splices dispatch onto it, and stats reads only the atomic
 * counters.
 */
#include "tools/varrelay/relay_server.hpp"

#include <sodium.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <set>

#include "core/src/codec/hex.hpp"
#include "core/src/log/log.hpp"
#include "transport/src/transport/byte_stream.hpp"
#include "transport/src/transport/endpoint.hpp"
#include "transport/src/transport/node_id.hpp"
#include "transport/src/transport/spawn.hpp"

namespace va::relay {
namespace {

using tcp = asio::ip::tcp;
using transport::ByteStream;
using transport::read_line;
using transport::write_line;
// Completions come back as (error, value) tuples instead of throwing, so every co_await below
// checks its error code itself.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view log_target = "relay";
// Each protocol line must be written within this time, or write_line closes the stream.
constexpr auto write_limit = std::chrono::seconds(10);

// Draws `bytes` random bytes from libsodium and hex-encodes them, two characters per byte: 32
// gives the 64-character nonce and 16 the 32-character token. libsodium must already be
// initialised, which open() does before any session runs.
std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  return codec::hex_encode(raw);
}

// One registered listener's control stream. `out` queues lines to send, and `writing` is true
// while a control_writer drains it. `alive` turns false once the stream fails, is replaced or
// ends, and every loop that checks it stops.
struct Control {
  explicit Control(ByteStream s) : stream(std::move(s)) {}
  ByteStream stream;
  std::deque<std::string> out;
  bool writing = false;
  bool alive = true;
};

// One parked dialler. The listener's ACCEPT stream is stored in `acceptor`, and cancelling `wake`
// resumes the dialler early. If the timer expires with `acceptor` still empty, the listener did
// not answer.
struct Pending {
  explicit Pending(asio::any_io_executor ex) : wake(ex) {}
  std::optional<ByteStream> acceptor;
  asio::steady_timer wake;
};

// `ended` counts the pumps that have finished (0 to 2). `linger` bounds how long a half-closed
// pair stays open. `on_done` removes the pair from the relay.
struct Splice {
  Splice(ByteStream a_, ByteStream b_) : a(std::move(a_)), b(std::move(b_)), linger(a.get_executor()) {}
  ByteStream a;
  ByteStream b;
  asio::steady_timer linger;
  int ended = 0;
  std::function<void()> on_done;
  // A zero-timeout linger makes close send a reset instead of a FIN, so both peers see an abrupt
  // end rather than a clean one. Errors are ignored because a socket may already be closed.
  void reset() {
    std::error_code ignored;
    a.lowest_layer().set_option(asio::socket_base::linger(true, 0), ignored);
    b.lowest_layer().set_option(asio::socket_base::linger(true, 0), ignored);
    a.close();
    b.close();
  }
};

// open() and the spawned coroutines call shared_from_this, so an instance must already be owned by
// a shared_ptr, as start() arranges.
class RelayImpl final : public RelayServer, public std::enable_shared_from_this<RelayImpl> {
 public:
  RelayImpl(asio::io_context& io, RelayOptions options)
      : io_(io), options_(std::move(options)), acceptor_(io) {}

  // Address and listening errors are reported before TLS is set up. TLS is configured when either
  // file name is given, and any load error fails the start. The accept loop is spawned only after
  // everything else has succeeded.
  std::expected<void, std::string> open() {
    if (sodium_init() < 0) return std::unexpected(std::string("libsodium could not be initialised"));
    std::error_code ec;
    auto address = asio::ip::make_address(options_.address, ec);
    if (ec) return std::unexpected(fmt::format("invalid address {}: {}", options_.address, ec.message()));
    tcp::endpoint ep(address, options_.port);
    acceptor_.open(ep.protocol(), ec);
    // Lets a restarted relay bind a port whose old connections are still in TIME_WAIT.
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      return std::unexpected(
          fmt::format("cannot listen on {}:{}: {}", options_.address, options_.port, ec.message()));
    if (!options_.tls_cert_file.empty() || !options_.tls_key_file.empty()) {
      tls_.emplace(asio::ssl::context::tls_server);
      tls_->use_certificate_chain_file(options_.tls_cert_file, ec);
      if (!ec) tls_->use_private_key_file(options_.tls_key_file, asio::ssl::context::pem, ec);
      if (ec)
        return std::unexpected(fmt::format("cannot load the relay's TLS certificate: {}", ec.message()));
    }
    // Read back after bind so that port 0 reports the port the system actually chose.
    local_ = acceptor_.local_endpoint();
    auto self = shared_from_this();
    asio::co_spawn(io_, transport::holding(self, accept_loop()), asio::detached);
    return {};
  }

  tcp::endpoint local_endpoint() const override { return local_; }

  std::string url() const override {
    auto addr = local_.address();
    std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
    return fmt::format("{}://{}:{}", tls_ ? "https" : "http", host, local_.port());
  }

  // stopped_ is set first, so the loops woken by the closes and cancellations below see it and
  // end. Parked diallers woken here refuse their caller because stopped_ is set.
  void stop() override {
    auto self = shared_from_this();
    asio::dispatch(io_, [self] {
      self->stopped_ = true;
      std::error_code ignored;
      self->acceptor_.close(ignored);
      for (auto& [node, control] : self->listeners_) control->stream.close();
      self->listeners_.clear();
      for (auto& splice : self->splices_) splice->reset();
      for (auto& [token, pending] : self->pending_) pending->wake.cancel();
    });
  }

  void reset_splices() override {
    auto self = shared_from_this();
    asio::dispatch(io_, [self] {
      for (auto& splice : self->splices_) splice->reset();
    });
  }

  // Only atomics are read, so this can be called from any thread, though the three values are not
  // one consistent snapshot.
  RelayStats stats() const override {
    return {registered_.load(), splice_count_.load(), pending_count_.load()};
  }

 private:
  // Accept errors other than an abort are skipped and the loop accepts again. Each socket gets
  // no_delay because protocol lines are small, and each runs its own session coroutine.
  asio::awaitable<void> accept_loop() {
    while (!stopped_) {
      auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
      if (ec) {
        if (stopped_ || ec == asio::error::operation_aborted) co_return;
        continue;
      }
      std::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto self = shared_from_this();
      asio::co_spawn(io_, run_session(self, std::move(socket)), asio::detached);
    }
  }

  // Coroutines started on their own keep the relay alive through `self`.
  static asio::awaitable<void> run_session(std::shared_ptr<RelayImpl> self, tcp::socket socket) {
    co_await self->session(std::move(socket));
  }
  static asio::awaitable<void> run_refuse(std::shared_ptr<RelayImpl> self, ByteStream stream,
                                          std::string text) {
    co_await self->refuse(stream, text);
  }

  // The TLS handshake is bounded by first_line through a timer that closes the TCP socket if it
  // fires. The reply to the greeting must then arrive within the same limit.
  asio::awaitable<void> session(tcp::socket socket) {
    std::optional<ByteStream> stream;
    if (tls_) {
      auto tls = std::make_unique<ByteStream::TlsStream>(std::move(socket), *tls_);
      asio::steady_timer deadline(io_);
      deadline.expires_after(options_.first_line);
      auto* raw = tls.get();
      deadline.async_wait([raw](std::error_code ec) {
        if (!ec) raw->next_layer().close(ec);
      });
      auto [ec] = co_await tls->async_handshake(asio::ssl::stream_base::server, use_tuple);
      deadline.cancel();
      if (ec) co_return;
      stream.emplace(std::move(tls));
    } else {
      stream.emplace(std::move(socket));
    }
    std::string nonce = random_hex(32);
    if (!co_await write_line(*stream, "VARRELAY/1 " + nonce, write_limit)) co_return;
    auto line = co_await read_line(*stream, options_.first_line);
    if (!line) co_return;
    // The verb runs up to the first space. "LISTEN ab12 cd34" gives the verb "LISTEN" and the rest
    // "ab12 cd34", and a line with no space gives an empty rest.
    auto space = line->find(' ');
    std::string verb = line->substr(0, space);
    std::string rest = space == std::string::npos ? std::string() : line->substr(space + 1);
    if (verb == "CONNECT") {
      co_await handle_connect(std::move(*stream), rest);
    } else if (verb == "LISTEN") {
      co_await handle_listen(std::move(*stream), nonce, rest);
    } else if (verb == "ACCEPT") {
      // Not awaited: the stream is handed to the waiting dialler's coroutine, so this session ends
      // at once.
      handle_accept(std::move(*stream), rest);
    }
    // Anything else: the socket closes as the stream goes out of scope.
  }

  // A failed ERR write is ignored, and the stream is closed either way.
  asio::awaitable<void> refuse(ByteStream& stream, std::string_view text) {
    co_await write_line(stream, fmt::format("ERR {}", text), write_limit);
    stream.close();
  }

  // With the default limit of 64, the 65th dialler parked on one node is refused. The bookkeeping
  // is undone after the wait whichever way it ended: timeout, ACCEPT or stop.
  asio::awaitable<void> handle_connect(ByteStream stream, std::string node) {
    auto it = listeners_.find(node);
    if (it == listeners_.end() || !it->second->alive) {
      co_await refuse(stream, "unknown node");
      co_return;
    }
    auto control = it->second;
    if (pending_per_node_[node] >= options_.max_pending_per_node) {
      co_await refuse(stream, "too many pending connections");
      co_return;
    }
    std::string token = random_hex(16);
    auto pending = std::make_shared<Pending>(io_.get_executor());
    pending->wake.expires_after(options_.listener_wait);
    pending_[token] = pending;
    ++pending_per_node_[node];
    ++pending_count_;
    send_control(control, "INCOMING " + token);
    co_await pending->wake.async_wait(use_tuple);
    pending_.erase(token);
    if (--pending_per_node_[node] == 0) pending_per_node_.erase(node);
    --pending_count_;
    if (!pending->acceptor || stopped_) {
      co_await refuse(stream, "listener did not answer");
      co_return;
    }
    ByteStream acceptor = std::move(*pending->acceptor);
    // The listener is told first. If either OK fails, both streams close and nothing is spliced;
    // after both OKs the streams carry raw bytes.
    bool told = static_cast<bool>(co_await write_line(acceptor, "OK", write_limit));
    if (told) told = static_cast<bool>(co_await write_line(stream, "OK", write_limit));
    if (!told) {
      acceptor.close();
      stream.close();
      co_return;
    }
    // splice returns as soon as its pumps are spawned, so this coroutine ends while they run.
    co_await splice(std::move(stream), std::move(acceptor));
  }

  // An unknown token, or one already filled by an earlier ACCEPT, is refused on its own coroutine
  // because this function cannot await; only the first ACCEPT for a token is used.
  void handle_accept(ByteStream stream, const std::string& token) {
    auto it = pending_.find(token);
    if (it == pending_.end() || it->second->acceptor) {
      auto self = shared_from_this();
      asio::co_spawn(io_, run_refuse(self, std::move(stream), "unknown token"), asio::detached);
      return;
    }
    it->second->acceptor.emplace(std::move(stream));
    it->second->wake.cancel();
  }

  // The rest holds the node's hex key and the hex signature. The key must decode to a NodeId, and
  // the signature must verify over listen_challenge of this connection's own nonce.
  asio::awaitable<void> handle_listen(ByteStream stream, const std::string& nonce, const std::string& rest) {
    auto space = rest.find(' ');
    std::string node = rest.substr(0, space);
    std::string signature_hex = space == std::string::npos ? std::string() : rest.substr(space + 1);
    auto key_bytes = transport::decode_hex(node);
    auto signature = transport::decode_hex(signature_hex);
    std::optional<transport::NodeId> key;
    if (key_bytes) {
      if (auto k = transport::NodeId::from_bytes(
              std::span(reinterpret_cast<const std::uint8_t*>(key_bytes->data()), key_bytes->size()))) {
        key = *k;
      }
    }
    if (!key || !signature ||
        !transport::verify_signature(
            *key, transport::listen_challenge(nonce),
            std::span(reinterpret_cast<const std::uint8_t*>(signature->data()), signature->size()))) {
      co_await refuse(stream, "bad signature");
      co_return;
    }
    if (!co_await write_line(stream, "OK", write_limit)) co_return;
    auto control = std::make_shared<Control>(std::move(stream));
    // A new registration for the same node text takes over: the earlier control stream is marked
    // dead and closed, which ends its read loop.
    if (auto old = listeners_.find(node); old != listeners_.end()) {
      old->second->alive = false;
      old->second->stream.close();
    }
    listeners_[node] = control;
    registered_ = listeners_.size();
    auto self = shared_from_this();
    asio::co_spawn(io_, transport::holding(self, control_pinger(control)), asio::detached);
    // A read error, a silence longer than control_idle, or any line other than PING or PONG ends
    // the registration. The relay pings every ping_interval (15 s by default), so a listener that
    // answers stays within the 45 s idle limit.
    while (control->alive && !stopped_) {
      auto line = co_await read_line(control->stream, options_.control_idle);
      if (!line) break;
      if (*line == "PING") {
        send_control(control, "PONG");
      } else if (*line != "PONG") {
        break;
      }
    }
    control->alive = false;
    control->stream.close();
    // The entry is erased only while it still holds this control, so a newer registration that
    // replaced it stays.
    if (auto it = listeners_.find(node); it != listeners_.end() && it->second == control)
      listeners_.erase(it);
    registered_ = listeners_.size();
  }

  // Only one writer coroutine runs per control stream, so queued lines go out whole and in order.
  void send_control(const std::shared_ptr<Control>& control, std::string line) {
    control->out.push_back(std::move(line));
    if (control->writing) return;
    control->writing = true;
    auto self = shared_from_this();
    asio::co_spawn(io_, transport::holding(self, control_writer(control)), asio::detached);
  }

  // After a failed write, `alive` is false and the loop stops, so the lines still queued are never
  // sent.
  asio::awaitable<void> control_writer(std::shared_ptr<Control> control) {
    while (!control->out.empty() && control->alive) {
      std::string next = std::move(control->out.front());
      control->out.pop_front();
      if (!co_await write_line(control->stream, std::move(next), write_limit)) {
        control->alive = false;
        control->stream.close();
      }
    }
    control->writing = false;
  }

  // Liveness is checked only after each wait, so the pinger can outlive its control stream by up
  // to one ping_interval.
  asio::awaitable<void> control_pinger(std::shared_ptr<Control> control) {
    asio::steady_timer timer(io_);
    while (control->alive && !stopped_) {
      timer.expires_after(options_.ping_interval);
      co_await timer.async_wait(use_tuple);
      if (control->alive) send_control(control, "PING");
    }
  }

  // Copies one direction. A clean end is passed on as a clean end (the other
  // direction may still finish, within a short linger); an error ends both.
  static asio::awaitable<void> pump(ByteStream& from, ByteStream& to, std::shared_ptr<Splice> pair) {
    std::vector<char> buffer(64 * 1024);
    std::error_code ec;
    for (;;) {
      std::size_t n = 0;
      std::tie(ec, n) = co_await from.async_read_some(asio::buffer(buffer), use_tuple);
      if (ec) break;
      auto [wec, m] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), use_tuple);
      if (wec) {
        ec = wec;
        break;
      }
    }
    // Only an end-of-stream towards a plain TCP side is passed on as a half-close (shutdown_send).
    // Any error, or a TLS side, closes both sockets.
    bool clean = ec == asio::error::eof && !to.is_tls();
    if (clean) {
      std::error_code ignored;
      to.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
    } else {
      pair->a.close();
      pair->b.close();
    }
    // The second pump to finish closes both sockets, cancels the linger and runs on_done once.
    // After a clean first end, the linger closes both after 10 s, which fails the other pump's
    // read and makes it the second.
    if (++pair->ended == 2) {
      pair->a.close();
      pair->b.close();
      pair->linger.cancel();
      if (pair->on_done) pair->on_done();
      pair->on_done = nullptr;
    } else if (clean) {
      pair->linger.expires_after(std::chrono::seconds(10));
      pair->linger.async_wait([pair](std::error_code e) {
        if (e) return;
        pair->a.close();
        pair->b.close();
      });
    }
  }

  // The pair is registered in splices_ so that stop and reset_splices can reach it, and
  // splice_count_ follows its size.
  asio::awaitable<void> splice(ByteStream dialler, ByteStream listener) {
    auto pair = std::make_shared<Splice>(std::move(dialler), std::move(listener));
    splices_.insert(pair);
    ++splice_count_;
    // Neither the relay nor the pair itself: a strong capture would make a
    // cycle (relay -> splices_ -> pair -> on_done) that outlives a relay
    // torn down before both pumps have ended.
    pair->on_done = [weak = weak_from_this(), raw = pair.get()] {
      auto self = weak.lock();
      if (!self) return;
      auto it = std::find_if(self->splices_.begin(), self->splices_.end(),
                             [raw](const std::shared_ptr<Splice>& p) { return p.get() == raw; });
      // A pair already gone (after a stop cleared nothing, or a second call) is left alone.
      if (it == self->splices_.end()) return;
      self->splices_.erase(it);
      --self->splice_count_;
    };
    // Each pump holds the pair, so it lives until both have ended.
    asio::co_spawn(io_, pump(pair->b, pair->a, pair), asio::detached);
    asio::co_spawn(io_, pump(pair->a, pair->b, pair), asio::detached);
    co_return;
  }

  asio::io_context& io_;
  RelayOptions options_;
  tcp::acceptor acceptor_;
  tcp::endpoint local_;
  std::optional<asio::ssl::context> tls_;
  bool stopped_ = false;
  std::map<std::string, std::shared_ptr<Control>> listeners_;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
  // The number of diallers parked per node; an entry is erased when its count drops to zero.
  std::map<std::string, std::size_t> pending_per_node_;
  std::set<std::shared_ptr<Splice>> splices_;
  std::atomic<std::size_t> registered_{0};
  std::atomic<std::size_t> splice_count_{0};
  std::atomic<std::size_t> pending_count_{0};
};

}  // namespace

// make_shared comes before open() because open() calls shared_from_this.
std::expected<std::shared_ptr<RelayServer>, std::string> RelayServer::start(asio::io_context& io,
                                                                            RelayOptions options) {
  auto relay = std::make_shared<RelayImpl>(io, std::move(options));
  if (auto r = relay->open(); !r) return std::unexpected(r.error());
  return relay;
}

}  // namespace va::relay
