#include "agent/src/session/session.hpp"

#include <fmt/format.h>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include "agent/src/session/stop_bound.hpp"
#include "agent/src/session/version.hpp"
#include "core/src/async/interval.hpp"
#include "core/src/async/oneshot.hpp"
#include "core/src/async/runtime.hpp"
#include "core/src/async/select.hpp"
#include "core/src/log/log.hpp"
#include "protocol/src/wire/debug.hpp"

namespace va::session {
namespace {

constexpr std::string_view T = kClientTarget;

std::string debug_text_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    wire::write_quoted(out, items[i]);
  }
  return out + "]";
}

std::string debug_period(std::chrono::steady_clock::duration period) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(period).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

asio::awaitable<void> close_connection(transport::Connection connection, std::string reason) {
  co_await connection.close(0, std::move(reason));
}

// False once the runtime is stopping: a task started then would never run.
bool executor_running(const asio::any_io_executor& ex) {
  const auto* io = ex.target<asio::io_context::executor_type>();
  return io == nullptr || !io->context().stopped();
}

using ConnectResult = std::expected<transport::Connection, transport::TransportError>;

// The connection attempt runs as a task of its own so that an abandoned
// session need not wait for the handshake; a connection made after the
// session is gone is released (and so closed) at once.
asio::awaitable<void> connect_task(transport::Endpoint endpoint, transport::NodeId server,
                                   async::OneShotSender<ConnectResult> reply) {
  auto result = co_await endpoint.connect(server, std::string(AGENT_ALPN));
  (void)std::move(reply).send(std::move(result));
}

// Events already waiting are sent together, up to this many or about this
// many bytes, in one write and one flush.
constexpr std::size_t kMaxEventBatch = 1024;
constexpr std::size_t kEventBatchBytes = 256u << 10;
// The events not acknowledged at a session's end go to the cache this many
// at a time.
constexpr std::size_t kCacheBatch = 1024;

}  // namespace

HostInfo gather_host_info() {
  return HostInfo{platform::host_name(), platform::network_interfaces(), platform::os_version(),
                  platform::cpu_arch()};
}

std::vector<std::string> announce_addresses(const std::vector<platform::NetworkInterface>& interfaces) {
  std::vector<std::string> out;
  for (const auto& itf : interfaces) {
    for (const auto& address : itf.addresses) {
      if (address.is_v4() && !platform::is_loopback_address(address)) out.push_back(address.to_string());
    }
  }
  return out;
}

wire::msg::AgentAnnounce build_announce(const std::string& uuid, const HostInfo& host) {
  wire::msg::AgentAnnounce announce;
  announce.uuid = uuid;
  announce.addresses = announce_addresses(host.interfaces);
  announce.hostname = host.hostname.value_or("Unknown");
  announce.version = std::string(AGENT_VERSION);
  announce.os_type = "linux";
  announce.os_version = host.os_version.value_or("unknown");
  announce.cpu_arch = host.cpu_arch.value_or("x86_64");
  return announce;
}

SessionControl::SessionControl() : tx_(async::watch(false).first), rx_(tx_.subscribe()) {}

void SessionControl::abandon() {
  std::optional<transport::Connection> connection;
  std::optional<asio::any_io_executor> ex;
  {
    std::lock_guard lock(mutex_);
    if (abandoned_) return;
    abandoned_ = true;
    connection = connection_;
    ex = ex_;
  }
  tx_.send(true);
  if (connection && ex && executor_running(*ex)) async::spawn(*ex, close_connection(*connection, "Shutdown"));
}

bool SessionControl::abandoned() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

void SessionControl::attach(transport::Connection connection, asio::any_io_executor ex) {
  std::lock_guard lock(mutex_);
  connection_ = std::move(connection);
  ex_ = std::move(ex);
}

void SessionControl::detach() {
  std::lock_guard lock(mutex_);
  connection_.reset();
}

asio::awaitable<ClientResult> send_packet(FramedWriter& writer, const wire::Packet& packet) {
  if (log::enabled(log::Level::Debug, T)) log::debug(T, "Sending packet: {}", wire::debug(packet));
  auto bytes = wire::encode_packet(packet);
  if (!bytes) co_return std::unexpected(ClientError::encoding(bytes.error()));
  co_return co_await writer.write_frame(*bytes);
}

namespace {

// The bytes of `packet`; one too large for a frame is replaced first (an
// Error event or an Error reply takes its place, see replace_oversized), so
// that a value that can never be sent neither ends the session nor reaches
// the cache.
wire::Result<wire::Bytes> encode_or_replace(wire::Packet& packet) {
  auto bytes = wire::encode_packet(packet);
  if (bytes || bytes.error() != wire::WireError::Kind::TooLarge) return bytes;
  auto replacement = client::replace_oversized(packet);
  if (!replacement) return bytes;
  packet = std::move(*replacement);
  if (log::enabled(log::Level::Debug, T)) log::debug(T, "Sending packet: {}", wire::debug(packet));
  return wire::encode_packet(packet);
}

// Sends `first` and every event already waiting behind it (up to a batch) as
// one flushed write, in order, and keeps each in `unacked` until the peer
// acknowledges it. A packet that cannot be encoded ends the batch; those
// before it still go, and it is kept with them (it can never be
// acknowledged, so caching it reports why). A failed send ends the session,
// which then caches what was not acknowledged.
asio::awaitable<ClientResult> send_events(FramedWriter& writer, UnackedPackets& unacked,
                                          ClientContext& context, Event first) {
  wire::Packet packet{std::nullopt, wire::msg::Event{std::move(first)}};
  std::optional<ClientError> failed;
  for (std::size_t count = 1;; ++count) {
    if (log::enabled(log::Level::Debug, T)) log::debug(T, "Sending packet: {}", wire::debug(packet));
    auto bytes = encode_or_replace(packet);
    if (!bytes) {
      failed.emplace(ClientError::encoding(bytes.error()));
    } else if (auto added = writer.add_frame(std::span<const uint8_t>(*bytes)); !added) {
      failed.emplace(added.error());
    }
    if (failed) {
      unacked.keep(UINT64_MAX, std::move(packet));
      break;
    }
    unacked.keep(writer.offset(), std::move(packet));
    if (count >= kMaxEventBatch || writer.gathered() >= kEventBatchBytes) break;
    auto more = context.events.try_take();
    if (!more) break;
    packet = wire::Packet{std::nullopt, wire::msg::Event{std::move(*more)}};
  }
  // Whatever was gathered before a bad packet still goes out.
  if (auto sent = co_await writer.send_frames(); !sent) failed.emplace(sent.error());
  if (!failed) co_return ClientResult();
  log::error(T, "Failed to send event packet, caching: {}", failed->display());
  co_return std::unexpected(ClientError::connection_closed());
}

// One packet of the cache's resend; kept until acknowledged, as events are.
asio::awaitable<ClientResult> resend_packet(FramedWriter& writer, UnackedPackets& unacked,
                                            wire::Packet& packet) {
  auto sent = co_await send_packet(writer, packet);
  if (sent) {
    // Held from here until acknowledged: once the resend has emptied the
    // file, memory is all that holds it.
    stop_holds(1);
    unacked.keep(writer.offset(), std::move(packet));
    unacked.release(writer.acknowledged());
  }
  co_return sent;
}

// Appends the packets the peer has not acknowledged to the event cache, in
// the order they were written (before the events that still wait in the
// channel, which the client connect loop caches after the session), in
// batches: one open and large writes each, so that a full send window of
// small events (some 40,000) takes a few milliseconds, not a second. The
// counts go to one record each; after a failure the rest are not tried, and
// one ERROR record counts every packet lost and says why, whoever reads the
// session's result (a stop does not).
// The writes go on the cache's thread, so that a disk that holds them holds
// this session's end, not the runtime's thread.
asio::awaitable<ClientResult> cache_unacknowledged(ClientContext& context, UnackedPackets& unacked) {
  if (unacked.empty()) co_return ClientResult();
  log::info(T, "Caching {} events the server has not acknowledged", unacked.size());
  client::CacheCounts counts;
  std::size_t lost = 0;
  std::optional<ClientError> failed;
  std::vector<wire::Packet> batch;
  // Each is held by the stop's ledger since it was taken from the channel
  // (or kept for the resend), through its batch until the file holds it:
  // those not yet cached count in the ERROR of a stop cut at any moment.
  const std::size_t total = unacked.size();
  while (!unacked.empty() && !failed) {
    while (!unacked.empty() && batch.size() < kCacheBatch) batch.push_back(unacked.take_first());
    auto cached = co_await append_held_off(context, batch);
    batch.clear();  // their charges come back here
    if (cached) {
      counts += *cached;
    } else {
      counts += cached.error().counts;
      lost += cached.error().lost + unacked.drop_held();
      failed = cached.error().error;
    }
  }
  // Those written are let go as the file took them; the rest (discarded at
  // the limit, lost, or never reached) with the records that count them.
  stop_settle(total - counts.written, [&] {
    client::log_cache_counts(context.cache_path, counts);
    if (failed)
      log::error(T, "Failed to cache {} events the server has not acknowledged: {}", lost, failed->display());
  });
  if (!failed) co_return ClientResult();
  co_return std::unexpected(*failed);
}

struct SessionStream {
  transport::Connection connection;
  std::string server_hex;
  FramedWriter writer;
  FrameInbox inbox;
  UnackedPackets unacked;
  AckWatch ack_watch;
};

// Resend, announce and the main loop of a session whose stream is open.
asio::awaitable<ClientResult> serve_stream(SessionStream& s, ClientContext& context,
                                           async::ShutdownReceiver& shutdown,
                                           async::WatchReceiver<bool>& abandon, const wire::Packet& announce,
                                           const SessionOptions& options) {
  FramedWriter& writer = s.writer;
  const std::string& server_hex = s.server_hex;
  auto [reply_tx, reply_rx] = async::channel<wire::Packet>();

  // The file is read and emptied on the cache's thread; a read or an
  // emptying that throws fails as one the file refused.
  const auto on_cache_thread = [io = context.cache_io](auto file_work) {
    return io->run(std::move(file_work), [](std::string_view what) {
      return std::unexpected(ClientError::cache(std::string(what)));
    });
  };
  auto resent = co_await client::send_cached_events(
      context.cache_path, [&](wire::Packet& p) { return resend_packet(writer, s.unacked, p); },
      on_cache_thread);
  if (!resent) {
    // The cache file still holds every packet of the resend.
    s.unacked.clear();
    co_return std::unexpected(resent.error());
  }

  log::info(T, "Sending announce: {}", wire::debug(announce));
  if (auto sent = co_await send_packet(writer, announce); !sent) co_return std::unexpected(sent.error());
  log::info(T, "Sent announce: {}", wire::debug(announce));

  async::IntervalTimer ping(options.ping_period);
  log::info(T, "Ping interval: Interval {{ period: {} }}", debug_period(ping.period()));

  const auto ex = co_await asio::this_coro::executor;
  Switchable<HeldEvents> events(context.events);
  for (;;) {
    if (abandon.has_changed()) co_return std::unexpected(ClientError::connection_closed());
    s.unacked.release(writer.acknowledged());
    if (!s.unacked.empty()) s.ack_watch.watch(ex, writer.stream(), s.unacked.first_end());
    auto turn = co_await async::select(shutdown, s.inbox, events, reply_rx, ping, abandon, s.ack_watch);
    switch (turn.index()) {
      case 0: {
        log::info(T, "Shutting down...");
        s.unacked.release(writer.acknowledged());
        co_await s.connection.close(0, "Shutdown");
        co_return ClientResult();
      }
      case 1: {
        FrameRead read = std::move(std::get<1>(turn));
        if (!read) {
          log::error(T, "Error receiving message from {}: {}", server_hex, read.error());
          co_return std::unexpected(ClientError::connection_closed());
        }
        if (!*read) {
          log::warn(T, "Connection closed");
          co_return std::unexpected(ClientError::connection_closed());
        }
        auto packet = wire::decode_packet(std::span<const uint8_t>(**read));
        if (!packet) {
          log::error(T, "Error deserializing message from {}: {}", server_hex, packet.error().display());
          break;
        }
        if (log::enabled(log::Level::Debug, T)) {
          log::debug(T, "Received packet from {}: {}", server_hex, wire::debug(*packet));
        }
        co_await handle_message(std::move(*packet), context, reply_tx, &abandon);
        break;
      }
      case 2: {
        auto event = std::move(std::get<2>(turn));
        if (!event) {
          // The scheduler is gone; waiting on a closed channel would spin.
          events.disable();
          break;
        }
        if (auto sent = co_await send_events(writer, s.unacked, context, std::move(*event)); !sent) {
          co_return std::unexpected(sent.error());
        }
        break;
      }
      case 3: {
        auto reply = std::move(std::get<3>(turn));
        if (!reply) break;
        if (log::enabled(log::Level::Debug, T)) log::debug(T, "Sending packet: {}", wire::debug(*reply));
        auto bytes = encode_or_replace(*reply);
        if (!bytes && bytes.error() == wire::WireError::Kind::TooLarge) break;  // logged, nothing to send
        if (!bytes) co_return std::unexpected(ClientError::encoding(bytes.error()));
        if (auto sent = co_await writer.write_frame(*bytes); !sent) co_return std::unexpected(sent.error());
        break;
      }
      case 4: {
        wire::Packet packet{std::nullopt, wire::msg::Ping{}};
        if (auto sent = co_await send_packet(writer, packet); !sent) {
          log::error(T, "Failed to send ping packet: {}", sent.error().display());
        }
        break;
      }
      case 6:
        // Acknowledged: let go at the top of the next turn. When the
        // connection ended instead, the inbox reports it.
        break;
      default:
        // Abandoned by the client connect loop.
        co_return std::unexpected(ClientError::connection_closed());
    }
  }
}

// The part of a session after the connection is made; runs on the
// connection's strand. However the session ends, the packets the server has
// not acknowledged go to the event cache (on a shutdown too: its close may
// come before they arrive). A failure to cache them (logged with the count of
// those lost) replaces the error that ended the session; a shutdown's
// success stays.
asio::awaitable<ClientResult> serve_session(transport::Connection connection, std::string server_hex,
                                            ClientContext& context, async::ShutdownReceiver shutdown,
                                            async::WatchReceiver<bool> abandon, SessionOptions options) {
  HostInfo host = options.host_info ? options.host_info() : gather_host_info();
  wire::Packet announce{std::nullopt, build_announce(context.uuid, host)};
  const auto& fields = std::get<wire::msg::AgentAnnounce>(announce.payload);
  log::info(T, "Hostname: {}", fields.hostname);
  log::info(T, "IP Addresses: {}", debug_text_list(fields.addresses));

  auto stream = co_await connection.open_bi();
  if (!stream) co_return std::unexpected(ClientError::connection(stream.error()));
  SessionStream s{connection, std::move(server_hex), FramedWriter(std::move(stream->first)), FrameInbox(), {},
                  {}};
  s.inbox.start_reader(co_await asio::this_coro::executor, std::move(stream->second));

  ClientResult result = co_await serve_stream(s, context, shutdown, abandon, announce, options);
  // What the server's transport acknowledged since the loop's last turn is
  // let go first, whichever way the session ended (a failed write, the
  // abandon flag): cached too, it would reach the server twice.
  s.unacked.release(s.writer.acknowledged());
  if (auto cached = co_await cache_unacknowledged(context, s.unacked); !cached && !result) {
    result = std::unexpected(cached.error());
  }
  co_return result;
}

}  // namespace

asio::awaitable<ClientResult> run_session(transport::Endpoint endpoint, transport::NodeId server,
                                          ClientContext& context, async::ShutdownReceiver shutdown,
                                          std::shared_ptr<SessionControl> control, SessionOptions options) {
  if (!control) control = std::make_shared<SessionControl>();
  auto abandon = control->watcher();
  auto ex = co_await asio::this_coro::executor;
  const std::string server_hex = server.to_hex();

  context.connected = true;
  log::info(T, "Server node id {}", endpoint.node_id().to_hex());
  log::info(T, "Connecting to node {}", server_hex);

  auto [connect_tx, connect_rx] = async::oneshot<ConnectResult>();
  async::spawn(ex, connect_task(endpoint, server, std::move(connect_tx)));
  auto first = co_await async::select(connect_rx, abandon);
  if (first.index() == 1) co_return std::unexpected(ClientError::connection_closed());
  auto connected = std::move(std::get<0>(first));
  if (!connected)
    co_return std::unexpected(ClientError::connect(std::string("connection attempt abandoned")));
  if (!*connected) co_return std::unexpected(ClientError::connect(connected->error()));
  transport::Connection connection = std::move(**connected);
  control->attach(connection, ex);
  // Whatever ends the session releases the connection. An abandoned session
  // is a shutdown too: abandon() spawns its own "Shutdown" close, but this
  // task may wake on the flag and get here first on another thread, so the
  // reason must not depend on which of the two runs first.
  struct Release {
    std::shared_ptr<SessionControl>& control;
    transport::Connection& connection;
    asio::any_io_executor ex;
    ~Release() {
      control->detach();
      std::string reason = control->abandoned() ? "Shutdown" : "";
      if (executor_running(ex)) async::spawn(ex, close_connection(connection, std::move(reason)));
    }
  } release{control, connection, ex};

  log::info(T, "Connected to node {}", server_hex);
  // The session lives on the connection's strand from here on: its writes,
  // flushes and reads call into the connection without a thread hop.
  co_return co_await asio::co_spawn(
      connection.executor(),
      serve_session(connection, server_hex, context, std::move(shutdown), abandon, std::move(options)),
      asio::use_awaitable);
}

}  // namespace va::session
