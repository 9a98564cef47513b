/*
 * Dials peers and accepts them, either through a relay or over direct TCP, and wraps each finished
 * TLS handshake in a started ConnectionCore. A relayed dial runs connect, then a fresh strand
 * under the handshake time limit, then dial_relayed and open_relay (resolve, TCP, optional TLS to
 * the relay, greeting with a nonce), then a CONNECT line and client_handshake, and finally adopt.
 * When the endpoint has both ALPNs and relays, listen_loop keeps a control session with the first
 * relay on the listener strand: it registers with a signed LISTEN line, answers PINGs, and spawns
 * accept_incoming for each INCOMING token, which opens its own relay stream, sends ACCEPT, runs
 * the server handshake and queues the connection in the channel that accept drains. A mutex guards
 * the fields read from several strands, while the control fields belong to the listener strand
 * alone.
 */
#include "transport/src/transport/endpoint.hpp"

#include <openssl/ssl.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ssl.hpp>

#include <mutex>

#include "core/src/async/spawn_on.hpp"
#include "core/src/async/timeout.hpp"
#include "core/src/codec/hex.hpp"
#include "core/src/log/log.hpp"
#include "transport/src/transport/byte_stream.hpp"
#include "transport/src/transport/connection_core.hpp"
#include "transport/src/transport/spawn.hpp"
#include "transport/src/transport/tls.hpp"

namespace va::transport {
namespace {

// Awaited operations give back their error code in a tuple instead of throwing, so each failure
// becomes a TransportError with its own text.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view log_target = "transport";
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

// A connection set-up runs as one operation under one time limit; the step
// under way names what a time-out reports. Whatever the set-up opened lives
// in its frames and is closed when the cut-short operation has ended.
struct SetupStep {
  // The text reported if the limit expires before any step has set its own.
  std::string timed_out = "timed out";
};

// OpenSSL's reason without the library name asio appends.
std::string tls_error_text(const std::error_code& ec) {
  std::string text = ec.message();
  // Cuts only a trailing parenthesised part: "bad record mac (SSL routines)" becomes "bad record
  // mac"; text without a final ")" is kept whole.
  if (auto pos = text.rfind(" ("); pos != std::string::npos && text.ends_with(")")) text.resize(pos);
  return text;
}

}  // namespace

// The exact text the listener signs with its key: the relay's nonce behind a fixed prefix, so a
// signature only answers that one greeting.
std::string listen_challenge(std::string_view nonce) {
  return fmt::format("varrelay-listen:{}", nonce);
}

// Holds what an endpoint shares between its public handles, its dials, its accepts and its
// listener; it is owned through shared_ptr, and background coroutines capture it with
// shared_from_this.
class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  using AcceptChannel = asio::experimental::concurrent_channel<void(std::error_code, Connection)>;

  // The relay context trusts the system's default CA paths plus the configured CA file, if any,
  // and verifies every relay certificate; the accept channel holds at most 64 connections that are
  // not yet accepted.
  EndpointCore(asio::any_io_executor ex, EndpointConfig config, SecretKey key, TlsContexts tls)
      : base_(ex),
        listener_strand_(asio::make_strand(ex)),
        config_(std::move(config)),
        key_(std::move(key)),
        tls_(std::move(tls)),
        relay_ctx_(asio::ssl::context::tls_client),
        accepted_(ex, 64) {
    relay_ctx_.set_default_verify_paths();
    if (!config_.relay_ca_file.empty()) {
      std::error_code ignored;
      relay_ctx_.load_verify_file(config_.relay_ca_file, ignored);
    }
    relay_ctx_.set_verify_mode(asio::ssl::verify_peer);
  }

  // The node id is the public half of the endpoint's key, so peers check it against the
  // certificate made from that key.
  const NodeId& node_id() const { return key_.public_key(); }
  // Each call makes a separate strand on the same base executor.
  asio::any_io_executor new_strand() { return asio::make_strand(base_); }
  const EndpointConfig& config() const { return config_; }

  // Steps of a set-up, run under one time limit by their callers.
  asio::awaitable<std::expected<ByteStream, TransportError>> open_relay(const RelayUrl& relay,
                                                                        std::string& nonce, SetupStep& step);
  asio::awaitable<std::expected<Connection, TransportError>> client_handshake(ByteStream stream,
                                                                              const NodeId& node,
                                                                              const std::string& alpn,
                                                                              SetupStep& step);
  asio::awaitable<std::expected<Connection, TransportError>> server_handshake(ByteStream stream,
                                                                              SetupStep& step);
  asio::awaitable<std::expected<Connection, TransportError>> dial_relayed(NodeId node, std::string alpn,
                                                                          SetupStep& step);
  asio::awaitable<std::expected<Connection, TransportError>> dial_direct(tcp::endpoint address, NodeId node,
                                                                         std::string alpn, SetupStep& step);
  asio::awaitable<std::expected<Connection, TransportError>> connect(NodeId node, std::string alpn);
  asio::awaitable<std::expected<Connection, TransportError>> connect_direct(tcp::endpoint address,
                                                                            NodeId node, std::string alpn);
  asio::awaitable<std::expected<Connection, TransportError>> accept_direct(tcp::socket socket);
  asio::awaitable<std::expected<Connection, TransportError>> accept();
  asio::awaitable<std::expected<void, TransportError>> wait_registered(std::chrono::milliseconds limit);
  asio::awaitable<void> close();

  void start_listening();
  void stop_background();

 private:
  asio::awaitable<void> listen_loop();
  asio::awaitable<void> control_session(const RelayUrl& relay);
  asio::awaitable<void> control_writer(std::uint64_t generation);
  asio::awaitable<void> control_pinger(std::uint64_t generation);
  void control_send(std::string line);
  asio::awaitable<void> accept_incoming(std::string token);
  asio::awaitable<std::expected<Connection, std::string>> take_incoming(const std::string& token,
                                                                        SetupStep& step);
  asio::awaitable<std::expected<std::string, TransportError>> open_control(const RelayUrl& relay,
                                                                           SetupStep& step);
  Connection adopt(std::shared_ptr<ConnectionCore> core);
  // Locked because dials, the listener and the handle's destructor read and write closed_ from
  // different threads.
  bool is_closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  asio::any_io_executor base_;
  asio::any_io_executor listener_strand_;
  EndpointConfig config_;
  SecretKey key_;
  TlsContexts tls_;
  asio::ssl::context relay_ctx_;
  AcceptChannel accepted_;

  // Guards closed_, registered_, registration_error_ and connections_.
  std::mutex mutex_;
  bool closed_ = false;
  bool registered_ = false;
  std::optional<TransportError> registration_error_;
  // Weak, so a connection whose last handle is gone is not kept alive here; close() reaches only
  // the ones still alive.
  std::vector<std::weak_ptr<ConnectionCore>> connections_;

  // Listener strand only.
  std::optional<ByteStream> control_;
  // Bumped when a control session starts and when it ends; a writer or pinger spawned for an older
  // value sees the mismatch and stops.
  std::uint64_t control_generation_ = 0;
  std::deque<std::string> control_out_;
  // True while one control_writer runs; control_send starts a second writer only once this is
  // false.
  bool control_writing_ = false;
  std::optional<asio::steady_timer> retry_timer_;
  std::optional<asio::steady_timer> ping_timer_;
};

// Not copyable, so copies of an Endpoint share one Handle, and background work stops when the last
// copy is destroyed.
struct Endpoint::Handle {
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  std::shared_ptr<EndpointCore> core;
  ~Handle() {
    if (core) core->stop_background();
  }
};

asio::awaitable<std::expected<ByteStream, TransportError>> EndpointCore::open_relay(const RelayUrl& relay,
                                                                                    std::string& nonce,
                                                                                    SetupStep& step) {
  // The socket gets a strand of its own; the relay stream carries on with it into the handshake.
  auto strand = asio::make_strand(base_);
  step.timed_out = fmt::format("cannot resolve relay {}: timed out", relay.to_string());
  std::vector<tcp::endpoint> endpoints;
  std::error_code not_literal;
  // An IP literal skips the resolver; not_literal stays set for a host name and later decides
  // whether SNI is sent.
  const auto literal = asio::ip::make_address(relay.host, not_literal);
  if (!not_literal) {
    endpoints.emplace_back(literal, relay.port);
  } else {
    // With no resolve hook configured, a host name fails with the kNoResolver text.
    std::expected<std::vector<asio::ip::address>, std::string> addresses =
        std::unexpected(std::string(kNoResolver));
    if (config_.resolve) addresses = co_await config_.resolve(relay.host);
    if (!addresses) {
      co_return std::unexpected(TransportError::connect(
          fmt::format("cannot resolve relay {}: {}", relay.to_string(), addresses.error())));
    }
    for (const auto& address : *addresses) endpoints.emplace_back(address, relay.port);
  }
  tcp::socket socket(strand);
  step.timed_out = fmt::format("cannot reach relay {}: timed out", relay.to_string());
  // Tries the addresses in order and stops at the first that connects; cec is set only when every
  // one failed.
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, use_tuple);
  if (cec) {
    co_return std::unexpected(
        TransportError::connect(fmt::format("cannot reach relay {}: {}", relay.to_string(), cec.message())));
  }
  socket.set_option(tcp::no_delay(true));
  std::optional<ByteStream> stream;
  if (relay.tls) {
    auto tls = std::make_unique<ByteStream::TlsStream>(std::move(socket), relay_ctx_);
    // SNI may only carry a host name, so it is left out when the relay was given as an IP address.
    if (not_literal) SSL_set_tlsext_host_name(tls->native_handle(), relay.host.c_str());  // names only
    tls->set_verify_callback(asio::ssl::host_name_verification(relay.host));
    step.timed_out = fmt::format("TLS to relay {} failed: timed out", relay.to_string());
    auto [hec] = co_await tls->async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (hec) {
      co_return std::unexpected(TransportError::connect(
          fmt::format("TLS to relay {} failed: {}", relay.to_string(), tls_error_text(hec))));
    }
    stream.emplace(std::move(tls));
  } else {
    stream.emplace(std::move(socket));
  }
  step.timed_out = fmt::format("relay {} did not greet: timed out", relay.to_string());
  // Each awaited line step passes the relay_answer limit on to read_line or write_line, inside the
  // caller's overall limit.
  auto greeting = co_await read_line(*stream, config_.relay_answer);
  // The greeting must be exactly 75 characters: the 11 of "VARRELAY/1 " followed by a 64-character
  // nonce; any other length is refused.
  if (!greeting || !greeting->starts_with("VARRELAY/1 ") || greeting->size() != 11 + 64) {
    co_return std::unexpected(
        TransportError::connect(fmt::format("relay {} did not greet: {}", relay.to_string(),
                                            greeting ? "unexpected greeting" : greeting.error())));
  }
  nonce = greeting->substr(11);
  co_return std::move(*stream);
}

// Records the new connection for close(), then starts its reader and keep-alive before any handle
// exists.
Connection EndpointCore::adopt(std::shared_ptr<ConnectionCore> core) {
  std::lock_guard lock(mutex_);
  // Pruning on each adopt keeps the list down to the live connections plus those that ended since
  // the last adopt.
  std::erase_if(connections_, [](const auto& w) { return w.expired(); });
  connections_.push_back(core);
  core->start();
  return Connection(std::move(core));
}

asio::awaitable<std::expected<Connection, TransportError>> EndpointCore::client_handshake(
    ByteStream stream, const NodeId& node, const std::string& alpn, SetupStep& step) {
  // The peer's TLS runs inside the relay stream, which may itself be TLS to the relay, so relayed
  // traffic is encrypted end to end between the nodes.
  auto tls = std::make_unique<ConnectionCore::TlsStream>(std::move(stream), *tls_.client);
  // prepare_client takes the node and the ALPN for the handshake; a false result is reported as an
  // invalid application protocol.
  if (!prepare_client(tls->native_handle(), node, alpn)) {
    co_return std::unexpected(
        TransportError::connect(fmt::format("invalid application protocol {:?}", alpn)));
  }
  auto* raw = tls.get();
  step.timed_out = "handshake timed out";
  auto [ec] = co_await raw->async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (ec) {
    // Closing the transport below TLS on each failure path ends the relay or TCP connection
    // straight away instead of when the stream is freed.
    raw->next_layer().close();
    // A handshake that failed because the peer's key did not match the dialled node gets its own
    // message instead of OpenSSL's text.
    if (key_check_failed(raw->native_handle())) {
      co_return std::unexpected(
          TransportError::connect("handshake refused: the peer's key is not the node id that was dialled"));
    }
    co_return std::unexpected(
        TransportError::connect(fmt::format("handshake failed: {}", tls_error_text(ec))));
  }
  // The peer must select exactly the protocol asked for; an empty selection fails here too.
  if (selected_alpn(raw->native_handle()) != alpn) {
    raw->next_layer().close();
    co_return std::unexpected(
        TransportError::connect("handshake failed: the peer selected no application protocol"));
  }
  co_return adopt(std::make_shared<ConnectionCore>(std::move(tls), node, alpn, config_.limits));
}

asio::awaitable<std::expected<Connection, TransportError>> EndpointCore::server_handshake(ByteStream stream,
                                                                                          SetupStep& step) {
  auto tls = std::make_unique<ConnectionCore::TlsStream>(std::move(stream), *tls_.server);
  auto* raw = tls.get();
  step.timed_out = "handshake failed: timed out";
  auto [ec] = co_await raw->async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (ec) {
    raw->next_layer().close();
    co_return std::unexpected(
        TransportError::connect(fmt::format("handshake failed: {}", tls_error_text(ec))));
  }
  // The server learns who dialled only from the client certificate; without one the connection is
  // refused.
  auto peer = peer_node_id(raw->native_handle());
  if (!peer) {
    raw->next_layer().close();
    co_return std::unexpected(TransportError::connect("handshake failed: no Ed25519 client certificate"));
  }
  auto alpn = selected_alpn(raw->native_handle());
  co_return adopt(std::make_shared<ConnectionCore>(std::move(tls), *peer, alpn, config_.limits));
}

asio::awaitable<std::expected<Connection, TransportError>> EndpointCore::dial_relayed(NodeId node,
                                                                                      std::string alpn,
                                                                                      SetupStep& step) {
  // Only the first relay is used; connect has already refused an empty list.
  const RelayUrl& relay = config_.relays.front();
  std::string nonce;
  auto stream = co_await open_relay(relay, nonce, step);
  if (!stream) co_return std::unexpected(stream.error());
  step.timed_out = fmt::format("relay {}: timed out", relay.to_string());
  auto sent = co_await write_line(*stream, "CONNECT " + node.to_hex(), config_.relay_answer);
  // The answer starts as the write error, or as an empty placeholder that the read replaces when
  // the write succeeded, so one check covers both steps.
  std::expected<std::string, std::string> answer = std::unexpected(sent ? std::string() : sent.error());
  if (sent) answer = co_await read_line(*stream, config_.relay_answer);
  if (!answer) {
    co_return std::unexpected(
        TransportError::connect(fmt::format("relay {}: {}", relay.to_string(), answer.error())));
  }
  if (answer->starts_with("ERR ")) {
    co_return std::unexpected(TransportError::connect(
        fmt::format("relay {} refused the connection: {}", relay.to_string(), answer->substr(4))));
  }
  if (*answer != "OK") {
    co_return std::unexpected(
        TransportError::connect(fmt::format("relay {}: unexpected answer", relay.to_string())));
  }
  // The relay answered OK, so from here on the stream carries the peer's bytes and the TLS
  // handshake starts on it.
  co_return co_await client_handshake(std::move(*stream), node, alpn, step);
}

asio::awaitable<std::expected<Connection, TransportError>> EndpointCore::connect(NodeId node,
                                                                                 std::string alpn) {
  if (is_closed()) co_return std::unexpected(TransportError::connect("endpoint closed"));
  if (config_.relays.empty()) co_return std::unexpected(TransportError::connect("no relay configured"));
  SetupStep step;
  // The whole dial, from resolving to the end of the handshake, shares one handshake limit.
  auto result =
      co_await async::with_timeout(config_.limits.handshake, dial_relayed(node, std::move(alpn), step));
  // An empty result means the limit expired; step.timed_out then names the step under way, so a
  // stalled TCP connect reports "cannot reach relay ...: timed out".
  if (!result) co_return std::unexpected(TransportError::connect(step.timed_out));
  co_return std::move(*result);
}

asio::awaitable<std::expected<Connection, TransportError>> EndpointCore::dial_direct(tcp::endpoint address,
                                                                                     NodeId node,
                                                                                     std::string alpn,
                                                                                     SetupStep& step) {
  // Like a relayed dial, but the TCP connection goes straight to the given address and no relay is
  // involved.
  tcp::socket socket(asio::make_strand(base_));
  step.timed_out = fmt::format("cannot reach {}: timed out", address.address().to_string());
  auto [ec] = co_await socket.async_connect(address, use_tuple);
  if (ec) {
    co_return std::unexpected(TransportError::connect(
        fmt::format("cannot reach {}: {}", address.address().to_string(), ec.message())));
  }
  socket.set_option(tcp::no_delay(true));
  co_return co_await client_handshake(ByteStream(std::move(socket)), node, alpn, step);
}

asio::awaitable<std::expected<Connection, TransportError>> EndpointCore::connect_direct(tcp::endpoint address,
                                                                                        NodeId node,
                                                                                        std::string alpn) {
  if (is_closed()) co_return std::unexpected(TransportError::connect("endpoint closed"));
  SetupStep step;
  auto result = co_await async::with_timeout(config_.limits.handshake,
                                             dial_direct(address, node, std::move(alpn), step));
  if (!result) co_return std::unexpected(TransportError::connect(step.timed_out));
  co_return std::move(*result);
}

// The caller accepted the socket; only the TLS server handshake runs here, under the handshake
// limit.
asio::awaitable<std::expected<Connection, TransportError>> EndpointCore::accept_direct(tcp::socket socket) {
  SetupStep step;
  auto result = co_await async::with_timeout(config_.limits.handshake,
                                             server_handshake(ByteStream(std::move(socket)), step));
  if (!result) co_return std::unexpected(TransportError::connect(step.timed_out));
  co_return std::move(*result);
}

asio::awaitable<std::expected<Connection, TransportError>> EndpointCore::accept() {
  auto [ec, conn] = co_await accepted_.async_receive(use_tuple);
  // The channel fails once stop_background has closed it, so a waiting accept ends as locally
  // closed.
  if (ec) co_return std::unexpected(TransportError::locally_closed());
  co_return std::move(conn);
}

asio::awaitable<std::expected<void, TransportError>> EndpointCore::wait_registered(
    std::chrono::milliseconds limit) {
  // Polls every 10 ms under the mutex instead of waiting on a signal; the first of registered, a
  // registration error, closing, or the deadline decides the result.
  auto until = Clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (registered_) co_return std::expected<void, TransportError>{};
      if (registration_error_) co_return std::unexpected(*registration_error_);
      if (closed_) co_return std::unexpected(TransportError::locally_closed());
    }
    if (Clock::now() >= until)
      co_return std::unexpected(TransportError::connect("relay registration timed out"));
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(use_tuple);
  }
}

void EndpointCore::start_listening() {
  auto self = shared_from_this();
  // The loop runs on the listener strand, which all the control fields below belong to.
  asio::co_spawn(listener_strand_, holding(self, listen_loop()), asio::detached);
}

// Marks the endpoint closed and closes the accept channel at once, then moves to the listener
// strand to close the control stream and cancel the timers, since only that strand may touch them;
// the waits they end let the listener see closed_ and stop.
void EndpointCore::stop_background() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  accepted_.close();
  auto self = shared_from_this();
  asio::dispatch(listener_strand_, [self] {
    if (self->control_) self->control_->close();
    if (self->retry_timer_) self->retry_timer_->cancel();
    if (self->ping_timer_) self->ping_timer_->cancel();
  });
}

// Each live connection is closed on its own executor with code 0 and no reason, one after another;
// their list is taken under the lock and cleared, so a second close finds none.
asio::awaitable<void> EndpointCore::close() {
  stop_background();
  std::vector<std::shared_ptr<ConnectionCore>> live;
  {
    std::lock_guard lock(mutex_);
    for (auto& w : connections_) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
    connections_.clear();
  }
  for (auto& core : live) {
    co_await async::spawn_on(core->executor(), core->close(0, ""));
  }
}

asio::awaitable<void> EndpointCore::listen_loop() {
  // Each ended session clears registered_ and, unless the endpoint is closing, waits relay_retry
  // before the next try.
  while (!is_closed()) {
    co_await control_session(config_.relays.front());
    {
      std::lock_guard lock(mutex_);
      registered_ = false;
    }
    if (is_closed()) break;
    // A new timer each round, kept in the member so that stop_background can cancel the wait.
    retry_timer_.emplace(listener_strand_);
    retry_timer_->expires_after(config_.relay_retry);
    co_await retry_timer_->async_wait(use_tuple);
  }
}

// Opens the control connection into control_ and gives the relay's nonce.
asio::awaitable<std::expected<std::string, TransportError>> EndpointCore::open_control(const RelayUrl& relay,
                                                                                       SetupStep& step) {
  std::string nonce;
  auto stream = co_await open_relay(relay, nonce, step);
  if (!stream) co_return std::unexpected(stream.error());
  // The stream lands in control_ before the time limit can cut the set-up short, so
  // stop_background can reach it.
  control_.emplace(std::move(*stream));
  co_return nonce;
}

asio::awaitable<void> EndpointCore::control_session(const RelayUrl& relay) {
  SetupStep step;
  // Opening the control connection has only the relay_answer limit, not the handshake one.
  auto opened = co_await async::with_timeout(config_.relay_answer, open_control(relay, step));
  // The outer check is the time limit and the inner one the relay error; both end the session, and
  // the loop retries later.
  if (!opened || !*opened) {
    log::warn(log_target, "relay registration failed: {}",
              opened ? opened->error().display() : step.timed_out);
    control_.reset();
    co_return;
  }
  const std::string nonce = **opened;
  // stop_background may have run while the stream was still opening and found no control_ to
  // close, so it is closed here.
  if (is_closed()) {
    control_->close();
    control_.reset();
    co_return;
  }
  const std::uint64_t generation = ++control_generation_;
  // Lines queued for an earlier session are dropped, so none of them reach the new relay
  // connection.
  control_out_.clear();
  // Signing the relay's fresh nonce proves to the relay that this side holds the key of the node
  // id it registers.
  auto signature = key_.sign(listen_challenge(nonce));
  auto sent = co_await write_line(
      *control_, fmt::format("LISTEN {} {}", node_id().to_hex(), codec::hex_encode(signature)),
      config_.relay_answer);
  std::expected<std::string, std::string> answer = std::unexpected(sent ? std::string() : sent.error());
  if (sent) answer = co_await read_line(*control_, config_.relay_answer);
  if (!answer || *answer != "OK") {
    // An "ERR " answer gives the relay's reason, any other answer is quoted as it is, and a failed
    // read or write gives its own error.
    std::string why = answer ? (answer->starts_with("ERR ") ? answer->substr(4) : *answer) : answer.error();
    log::warn(log_target, "relay refused registration: {}", why);
    {
      std::lock_guard lock(mutex_);
      // Kept until a later registration succeeds, so wait_registered fails at once instead of
      // waiting out its limit.
      registration_error_ = TransportError::connect(fmt::format("relay refused registration: {}", why));
    }
    control_->close();
    control_.reset();
    co_return;
  }
  {
    std::lock_guard lock(mutex_);
    registered_ = true;
    registration_error_.reset();
  }
  auto self = shared_from_this();
  // The pinger gets this session's generation, so it stops once the session ends.
  asio::co_spawn(listener_strand_, holding(self, control_pinger(generation)), asio::detached);
  for (;;) {
    // A session ends when no line arrives within relay_idle or the read fails, for example after
    // stop_background closed the stream.
    auto line = co_await read_line(*control_, config_.relay_idle);
    if (!line) {
      if (!is_closed()) log::warn(log_target, "relay control connection ended: {}", line.error());
      break;
    }
    if (line->starts_with("INCOMING ")) {
      std::string token = line->substr(9);
      // Each incoming connection is set up on its own strand, so a slow handshake does not hold up
      // the control reads.
      asio::co_spawn(asio::make_strand(base_), holding(self, accept_incoming(token)), asio::detached);
    } else if (*line == "PING") {
      // PING is answered through the queued writer so that a read never waits on a write; a PONG
      // is ignored and any other line ends the session.
      control_send("PONG");
    } else if (*line != "PONG") {
      log::warn(log_target, "relay sent an unexpected line");
      break;
    }
  }
  // The new generation stops the pinger and any writer; closing the stream makes a write still
  // under way fail.
  ++control_generation_;
  control_->close();
  // A writer may still hold the stream; it notices the generation change.
  while (control_writing_) {
    asio::steady_timer t(listener_strand_);
    t.expires_after(std::chrono::milliseconds(5));
    co_await t.async_wait(use_tuple);
  }
  control_.reset();
}

void EndpointCore::control_send(std::string line) {
  control_out_.push_back(std::move(line));
  // Only one writer runs at a time; it takes lines in order until the queue is empty, so a burst
  // of sends leaves as one sequence.
  if (!control_writing_) {
    control_writing_ = true;
    auto self = shared_from_this();
    auto generation = control_generation_;
    asio::co_spawn(listener_strand_, holding(self, control_writer(generation)), asio::detached);
  }
}

asio::awaitable<void> EndpointCore::control_writer(std::uint64_t generation) {
  // Ends on an empty queue, on a generation change or without a stream; lines left by a failed
  // write stay queued until the next session clears them.
  while (!control_out_.empty() && generation == control_generation_ && control_) {
    std::string line = std::move(control_out_.front());
    control_out_.pop_front();
    auto r = co_await write_line(*control_, std::move(line), config_.relay_answer);
    if (!r) break;
  }
  // Cleared only after the last write, so a line queued during that write is sent by this loop
  // instead of a second writer.
  control_writing_ = false;
}

asio::awaitable<void> EndpointCore::control_pinger(std::uint64_t generation) {
  // The timer is made once and reused by later sessions; stop_background cancels it.
  if (!ping_timer_) ping_timer_.emplace(listener_strand_);
  for (;;) {
    if (generation != control_generation_ || is_closed()) co_return;
    ping_timer_->expires_after(config_.relay_ping_interval);
    co_await ping_timer_->async_wait(use_tuple);
    // Checked again after the wait, because a cancel by stop_background or the end of the session
    // ends the wait early.
    if (generation != control_generation_ || is_closed()) co_return;
    control_send("PING");
  }
}

// The listener's side of a relayed dial; fails with the text to log.
asio::awaitable<std::expected<Connection, std::string>> EndpointCore::take_incoming(const std::string& token,
                                                                                    SetupStep& step) {
  // Accepting a relayed dial takes a new connection to the relay of its own, named by the token
  // from the INCOMING line.
  const RelayUrl& relay = config_.relays.front();
  std::string nonce;
  auto stream = co_await open_relay(relay, nonce, step);
  if (!stream) co_return std::unexpected("incoming connection failed: " + stream.error().display());
  step.timed_out = "relay did not hand over an incoming connection: timed out";
  auto sent = co_await write_line(*stream, "ACCEPT " + token, config_.relay_answer);
  std::expected<std::string, std::string> answer = std::unexpected(sent ? std::string() : sent.error());
  if (sent) answer = co_await read_line(*stream, config_.relay_answer);
  if (!answer || *answer != "OK") co_return std::unexpected("relay did not hand over an incoming connection");
  // After the relay's OK the dialling peer is on the other end, and this side acts as the TLS
  // server.
  auto conn = co_await server_handshake(std::move(*stream), step);
  if (!conn) co_return std::unexpected("incoming connection refused: " + conn.error().display());
  co_return std::move(*conn);
}

asio::awaitable<void> EndpointCore::accept_incoming(std::string token) {
  SetupStep step;
  // The whole acceptance, relay connection included, runs under the handshake limit.
  auto conn = co_await async::with_timeout(config_.limits.handshake, take_incoming(token, step));
  if (!conn) {
    log::warn(log_target, "incoming connection failed: {}", step.timed_out);
    co_return;
  }
  if (!*conn) {
    log::warn(log_target, "{}", conn->error());
    co_return;
  }
  // Never waits: when 64 connections already wait for accept or the channel is closed, the
  // connection is logged as dropped.
  if (!accepted_.try_send(std::error_code{}, std::move(**conn))) {
    log::warn(log_target, "incoming connection dropped: too many waiting to be accepted");
  }
}

// Public handle.

std::expected<Endpoint, TransportError> Endpoint::bind(asio::any_io_executor executor,
                                                       EndpointConfig config) {
  // A configured key gives a stable node id; otherwise each bind makes a new key and so a new node
  // id.
  SecretKey key = config.secret_key ? *config.secret_key : SecretKey::generate();
  auto tls = make_tls_contexts(key, config.alpns);
  if (!tls) return std::unexpected(tls.error());
  // Listening needs a relay to register with and at least one protocol to offer; an endpoint
  // without either only dials.
  bool listen = !config.alpns.empty() && !config.relays.empty();
  auto core = std::make_shared<EndpointCore>(executor, std::move(config), std::move(key), std::move(*tls));
  if (listen) core->start_listening();
  Endpoint endpoint;
  endpoint.handle_ = std::make_shared<Handle>();
  endpoint.handle_->core = std::move(core);
  return endpoint;
}

const NodeId& Endpoint::node_id() const {
  return handle_->core->node_id();
}

// Each dial or handshake runs on a strand of its own, so that its time limit
// and its socket steps never run at the same time.

asio::awaitable<std::expected<Connection, TransportError>> Endpoint::connect(NodeId node, std::string alpn) {
  // The local copy of the core pointer keeps the core alive until the dial ends, even if the
  // handle goes away meanwhile.
  auto core = handle_->core;
  co_return co_await async::spawn_on(core->new_strand(), core->connect(node, std::move(alpn)));
}

asio::awaitable<std::expected<Connection, TransportError>> Endpoint::accept() {
  auto core = handle_->core;
  // Runs on the caller's executor; the accept channel is a concurrent one, so any thread may wait
  // on it.
  co_return co_await core->accept();
}

asio::awaitable<std::expected<void, TransportError>> Endpoint::wait_registered(
    std::chrono::milliseconds limit) {
  auto core = handle_->core;
  co_return co_await core->wait_registered(limit);
}

asio::awaitable<void> Endpoint::close() {
  auto core = handle_->core;
  co_await core->close();
}

asio::awaitable<std::expected<Connection, TransportError>> Endpoint::connect_direct(
    asio::ip::tcp::endpoint address, NodeId node, std::string alpn) {
  auto core = handle_->core;
  co_return co_await async::spawn_on(core->new_strand(),
                                     core->connect_direct(address, node, std::move(alpn)));
}

asio::awaitable<std::expected<Connection, TransportError>> Endpoint::accept_direct(
    asio::ip::tcp::socket socket) {
  auto core = handle_->core;
  co_return co_await async::spawn_on(core->new_strand(), core->accept_direct(std::move(socket)));
}

}  // namespace va::transport
