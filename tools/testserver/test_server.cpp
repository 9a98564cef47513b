/*
 * Runs a server node for tests: a transport endpoint registered with one relay, driven by an
 * io_context on two threads. accept_loop sorts each accepted connection by ALPN: update
 * connections go to serve_update, which answers each RequestUpdate from a queue of offers filled
 * by offer_update, and the rest become numbered Sessions served by serve, which decodes frames,
 * records each one and replies according to ReplyMode. The io threads and callers' threads share
 * the state in Impl under one mutex, and each change notifies `changed` so the wait_* methods wake
 * and recheck. The public send and close calls run a coroutine on io and block on its future for
 * at most 10 s, acting on the newest open session. shutdown closes the endpoint, drops
 * connections, lets io drain for up to 3 s, then stops it and joins the threads.
 */
#include "tools/testserver/test_server.hpp"

#include <asio.hpp>

#include <openssl/evp.h>

#include <fmt/format.h>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "agent/src/server_address/server_address.hpp"
#include "protocol/src/wire/debug.hpp"
#include "protocol/src/wire/frame.hpp"

namespace va::testserver {
namespace {

using namespace std::chrono_literals;

struct Session {
  // 1-based position in Impl::sessions, so wait_session_end finds a session at index number - 1.
  std::size_t number = 0;
  transport::Connection connection;
  // Empty until serve has accepted the bidirectional stream, and again after finish, so
  // newest_open and send_on skip such a session.
  std::optional<transport::SendStream> send;
  bool open = true;
  // Why the session ended, as given to finish; stays empty while it is open.
  std::string end;
};

}  // namespace

struct TestServer::Impl {
  Options options;
  std::string relay_text;
  asio::io_context io;
  // Keeps io.run from returning while there is no work yet; shutdown resets it so the threads can
  // run out.
  asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
  std::vector<std::thread> threads;
  transport::Endpoint endpoint;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Received> received;
  std::vector<std::shared_ptr<Session>> sessions;
  std::function<void(const Received&)> callback;
  bool stopped = false;
  std::deque<UpdateOffer> offers;
  std::vector<UpdateRequestSeen> update_requests;
  // Counts update connections separately, so their numbers start at 1 and never appear among the
  // sessions.
  std::size_t update_sessions = 0;
  std::vector<transport::Connection> update_connections;

  // The callback is copied under the lock but called outside it, so it may call TestServer methods
  // that take the same non-recursive mutex without deadlocking.
  void record(Received r) {
    std::function<void(const Received&)> cb;
    {
      std::lock_guard lock(mutex);
      received.push_back(r);
      cb = callback;
    }
    changed.notify_all();
    if (cb) cb(r);
  }

  // Returns false when the payload cannot be framed or the write fails; otherwise the result is
  // that of the flush.
  asio::awaitable<bool> write_frame(transport::SendStream& send, std::vector<std::uint8_t> payload) {
    auto frame = wire::encode_frame(payload);
    if (!frame) co_return false;
    auto w = co_await send.write(*frame);
    if (!w) co_return false;
    co_return static_cast<bool>(co_await send.flush());
  }

  // Copies the stream under the lock because finish may reset session->send on the other io thread
  // at the same time.
  asio::awaitable<bool> send_on(std::shared_ptr<Session> session, std::vector<std::uint8_t> payload) {
    std::optional<transport::SendStream> send;
    {
      std::lock_guard lock(mutex);
      send = session->send;
    }
    if (!send) co_return false;
    co_return co_await write_frame(*send, std::move(payload));
  }

  asio::awaitable<void> serve(std::shared_ptr<Session> session) {
    // The peer opens the stream; until it does, the session is counted but has no send stream.
    auto stream = co_await session->connection.accept_bi();
    if (!stream) {
      finish(session, stream.error().display());
      co_return;
    }
    auto& [send, recv] = *stream;
    {
      std::lock_guard lock(mutex);
      session->send = send;
    }
    // EndStream closes the send side at once, yet frames are still read and recorded below.
    if (options.reply == ReplyMode::EndStream) {
      co_await send.finish();
      co_await send.flush();
    }
    // Any on_session packets go out before the first frame is read, in their listed order; one
    // that fails to encode is skipped.
    for (const auto& packet : options.on_session) {
      if (auto bytes = wire::encode_packet(packet)) co_await write_frame(send, *bytes);
    }
    wire::FrameDecoder decoder;
    bool first = true;
    for (;;) {
      // Buffered frames are drained before reading more, so several frames in one chunk are each
      // recorded and answered in order.
      auto next = decoder.next();
      if (!next) {
        finish(session, "frame error: " + next.error().message());
        co_return;
      }
      if (*next) {
        // A frame is recorded even when it does not decode as a packet; packet then stays empty
        // and describe reports its size.
        Received r{session->number, **next, std::nullopt};
        if (auto p = wire::decode_packet(std::span<const std::uint8_t>(r.frame))) r.packet = *p;
        record(r);
        co_await answer(send, r, first);
        first = false;
        continue;
      }
      auto chunk = co_await recv.read(64 * 1024);
      if (!chunk) {
        finish(session, chunk.error().display());
        co_return;
      }
      // A read that succeeds with nothing is the peer's end of stream, not an error.
      if (!*chunk) {
        finish(session, "end of stream");
        co_return;
      }
      decoder.feed(std::span<const std::uint8_t>(**chunk));
    }
  }

  asio::awaitable<void> answer(transport::SendStream& send, const Received& r, bool first) {
    switch (options.reply) {
      case ReplyMode::Pong:
        // The Pong reuses the Ping's packet id; other packets get no answer.
        if (r.packet && std::holds_alternative<wire::msg::Ping>(r.packet->payload)) {
          if (auto bytes = wire::encode_packet(wire::Packet{r.packet->id, wire::msg::Pong{}})) {
            co_await write_frame(send, *bytes);
          }
        }
        break;
      case ReplyMode::OversizedFrame:
        if (first) {
          // Only this header is written and no payload follows it, and only after the session's
          // first frame.
          std::vector<std::uint8_t> header = {0x00, 0x80, 0x00, 0x01};  // 8 MiB + 1
          co_await send.write(header);
          co_await send.flush();
        }
        break;
      case ReplyMode::Fixed:
        if (first) co_await write_frame(send, options.fixed_reply);
        break;
      case ReplyMode::Silent:
      case ReplyMode::EndStream: break;
    }
  }

  // One update connection: every RequestUpdate is recorded and answered.
  asio::awaitable<void> serve_update(transport::Connection connection, std::size_t number) {
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return;
    auto& [send, recv] = *stream;
    wire::FrameDecoder decoder;
    for (;;) {
      auto next = decoder.next();
      if (!next) co_return;
      if (!*next) {
        auto chunk = co_await recv.read(64 * 1024);
        // Any read error or end of stream ends this connection's coroutine without recording
        // anything.
        if (!chunk || !*chunk) co_return;
        decoder.feed(std::span<const std::uint8_t>(**chunk));
        continue;
      }
      auto message = update::decode_update_message(std::span<const std::uint8_t>(**next));
      // Messages that fail to decode, and ones other than RequestUpdate, are ignored.
      if (!message) continue;
      auto* request = std::get_if<update::RequestUpdate>(&*message);
      if (request == nullptr) continue;
      std::optional<UpdateOffer> offer;
      {
        std::lock_guard lock(mutex);
        // Each request is recorded, and takes the oldest offer if any remain; once the queue is
        // empty requests get NoUpdateAvailable.
        update_requests.push_back({number, *request});
        if (!offers.empty()) {
          offer = std::move(offers.front());
          offers.pop_front();
        }
      }
      changed.notify_all();
      if (!offer) {
        co_await write_frame(send, update::encode_update_message(update::NoUpdateAvailable{}));
        continue;
      }
      // A raw answer is sent as is in place of UpdateStart and the file.
      if (offer->raw_answer) {
        co_await write_frame(send, *offer->raw_answer);
        continue;
      }
      // Hash and size may be overridden by the offer; otherwise they are the file's SHA-256 and
      // length.
      update::UpdateStart start{offer->hash ? *offer->hash : sha256(offer->file),
                                offer->size ? *offer->size : offer->file.size()};
      if (!co_await write_frame(send, update::encode_update_message(start))) co_return;
      const std::size_t limit =
          offer->cut_after ? std::min(*offer->cut_after, offer->file.size()) : offer->file.size();
      // Frame size 0 is treated as 1. With a 10-byte file and frame size 4 the parts are 4, 4 and
      // 2 bytes.
      const std::size_t step = std::max<std::size_t>(1, offer->frame_size);
      std::size_t sent = 0;
      // do-while sends at least one part, so an empty file still yields one empty frame after
      // UpdateStart. With cut_after 5 and frame size 4 the parts are 4 and 1.
      do {
        std::size_t n = std::min(step, limit - sent);
        std::vector<std::uint8_t> part(offer->file.begin() + static_cast<std::ptrdiff_t>(sent),
                                       offer->file.begin() + static_cast<std::ptrdiff_t>(sent + n));
        if (!co_await write_frame(send, std::move(part))) co_return;
        sent += n;
      } while (sent < limit);
      if (offer->cut_after) {
        // A cut in the middle: the socket goes away without a CLOSE.
        co_await send.flush();
        connection.abort_for_test();
        co_return;
      }
    }
  }

  // Resetting send makes send_on fail and newest_open pass over this session; waiters on `changed`
  // see open turn false.
  void finish(const std::shared_ptr<Session>& session, std::string why) {
    {
      std::lock_guard lock(mutex);
      session->open = false;
      session->end = std::move(why);
      session->send.reset();
    }
    changed.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto conn = co_await endpoint.accept();
      if (!conn) co_return;
      // Update connections are kept until shutdown and never enter the sessions list.
      if (conn->alpn() == update::UPDATE_ALPN) {
        std::size_t number;
        {
          std::lock_guard lock(mutex);
          number = ++update_sessions;
          update_connections.push_back(*conn);
        }
        asio::co_spawn(io, serve_update(*conn, number), asio::detached);
        continue;
      }
      auto session = std::make_shared<Session>();
      session->connection = *conn;
      {
        std::lock_guard lock(mutex);
        // Numbered under the same lock as the push, so numbers match positions even when two
        // accepts run on both threads.
        session->number = sessions.size() + 1;
        sessions.push_back(session);
      }
      changed.notify_all();
      asio::co_spawn(io, serve(session), asio::detached);
    }
  }

  // Searches from the newest back, returning the latest session that is open and has its send
  // stream, or null if none.
  std::shared_ptr<Session> newest_open() {
    std::lock_guard lock(mutex);
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
      if ((*it)->open && (*it)->send) return *it;
    }
    return nullptr;
  }

  void shutdown() {
    {
      std::lock_guard lock(mutex);
      // Makes a second call return at once, such as stop from the destructor after an explicit
      // stop.
      if (stopped) return;
      stopped = true;
    }
    if (endpoint) {
      auto ep = endpoint;
      // The close runs on io and is waited for at most 5 s; shutdown goes on either way.
      auto done = asio::co_spawn(io, ep.close(), asio::use_future);
      done.wait_for(5s);
    }
    {
      std::lock_guard lock(mutex);
      // Dropping these empties sessions() and session_ends() afterwards.
      sessions.clear();
      update_connections.clear();
    }
    endpoint = {};
    work.reset();
    // Gives io up to 3 s to run out of work on its own before forcing it to stop; the joins then
    // block until both threads return.
    auto until = std::chrono::steady_clock::now() + 3s;
    while (!io.stopped() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    io.stop();
    for (auto& t : threads) t.join();
    threads.clear();
  }
};

TestServer::TestServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestServer::~TestServer() {
  stop();
}

std::expected<std::unique_ptr<TestServer>, std::string> TestServer::start(Options options) {
  auto relay = transport::RelayUrl::parse(options.relay_url);
  if (!relay) return std::unexpected(relay.error());
  auto impl = std::make_unique<Impl>();
  impl->relay_text = options.relay_url;
  transport::EndpointConfig config;
  config.relays.push_back(*relay);
  config.alpns = {"varnel/agent/0", std::string(update::UPDATE_ALPN)};
  config.secret_key = options.key;
  config.limits = options.limits;
  config.resolve = &agent::resolve_relay_host;
  impl->options = std::move(options);
  // The threads start before bind because the wait for registration below blocks on a future that
  // only an io thread can complete.
  for (int i = 0; i < 2; ++i) impl->threads.emplace_back([io = &impl->io] { io->run(); });
  auto endpoint = transport::Endpoint::bind(impl->io.get_executor(), std::move(config));
  if (!endpoint) {
    impl->shutdown();
    return std::unexpected(endpoint.error().display());
  }
  impl->endpoint = *endpoint;
  // Fails if registration with the relay does not finish within 10 s; the threads are then shut
  // down before the error is returned.
  auto registered = asio::co_spawn(impl->io, impl->endpoint.wait_registered(10s), asio::use_future).get();
  if (!registered) {
    impl->shutdown();
    return std::unexpected(registered.error().display());
  }
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  return std::unique_ptr<TestServer>(new TestServer(std::move(impl)));
}

const transport::NodeId& TestServer::node_id() const {
  return impl_->endpoint.node_id();
}
const std::string& TestServer::relay_url() const {
  return impl_->relay_text;
}

std::vector<Received> TestServer::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

// done is called with the mutex held, once at the start and again after each notification, until
// it holds or the limit passes.
bool TestServer::wait_until(const std::function<bool(const std::vector<Received>&)>& done,
                            std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return done(impl_->received); });
}

std::size_t TestServer::sessions() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sessions.size();
}

std::vector<std::string> TestServer::session_ends() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  for (const auto& s : impl_->sessions) out.push_back(s->end);
  return out;
}

bool TestServer::wait_for_sessions(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->sessions.size() >= count; });
}

// Returns the end reason of the session with this 1-based number, or nullopt if it has not ended
// within the limit.
std::optional<std::string> TestServer::wait_session_end(std::size_t number,
                                                        std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  auto ended = [&] { return impl_->sessions.size() >= number && !impl_->sessions[number - 1]->open; };
  if (!impl_->changed.wait_for(lock, limit, ended)) return std::nullopt;
  return impl_->sessions[number - 1]->end;
}

bool TestServer::send(const wire::Packet& packet) {
  auto bytes = wire::encode_packet(packet);
  if (!bytes) return false;
  return send_frame(std::move(*bytes));
}

bool TestServer::send_frame(std::vector<std::uint8_t> payload) {
  auto session = impl_->newest_open();
  if (!session) return false;
  auto done = asio::co_spawn(impl_->io, impl_->send_on(session, std::move(payload)), asio::use_future);
  // After 10 s this returns false even though the send coroutine may still be running on io.
  if (done.wait_for(10s) != std::future_status::ready) return false;
  return done.get();
}

bool TestServer::close_session(std::uint64_t code, std::string reason) {
  auto session = impl_->newest_open();
  if (!session) return false;
  auto conn = session->connection;
  auto done = asio::co_spawn(impl_->io, conn.close(code, std::move(reason)), asio::use_future);
  // True means the close coroutine finished within 10 s; its result is not looked at.
  return done.wait_for(10s) == std::future_status::ready;
}

void TestServer::offer_update(UpdateOffer offer, std::size_t times) {
  std::lock_guard lock(impl_->mutex);
  // Queues times copies, each answering one later request; times 0 adds nothing.
  for (std::size_t i = 0; i < times; ++i) impl_->offers.push_back(offer);
}

std::vector<UpdateRequestSeen> TestServer::update_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->update_requests;
}

bool TestServer::wait_for_update_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->update_requests.size() >= count; });
}

std::size_t TestServer::update_sessions() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->update_sessions;
}

std::size_t TestServer::pending_offers() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->offers.size();
}

void TestServer::on_receive(std::function<void(const Received&)> callback) {
  std::lock_guard lock(impl_->mutex);
  impl_->callback = std::move(callback);
}

void TestServer::stop() {
  if (impl_) impl_->shutdown();
}

std::string describe(const Received& received) {
  return received.packet ? wire::debug(*received.packet)
                         : fmt::format("undecodable frame of {} bytes", received.frame.size());
}

std::vector<std::uint8_t> sha256(std::span<const std::uint8_t> bytes) {
  // Sized for the largest digest, then cut to the n bytes written, 32 for SHA-256.
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, EVP_sha256(), nullptr);
  out.resize(n);
  return out;
}

void print_line(const std::string& line) {
  // Lines come from the stdin thread and from receive callbacks on the io threads; the lock keeps
  // each line whole and the flush lets a reader of a pipe see it at once.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace va::testserver
