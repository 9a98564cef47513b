#include "snmp/src/client/client.hpp"

#include <array>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/src/async/runtime.hpp"
#include "core/src/async/timeout.hpp"
#include "core/src/log/log.hpp"
#include "net/src/dns/resolver.hpp"
#include "platform/src/os/random.hpp"
#include "snmp/src/client/udp_send.hpp"
#include "snmp/src/client/v3.hpp"

namespace va::snmp {

namespace {

constexpr std::string_view kTarget = "snmp";
constexpr std::size_t kMaxDatagram = 65507;
// How long `shutdown` waits for the receive tasks to see their closed sockets.
constexpr auto kShutdownWait = std::chrono::seconds(2);

using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

std::string endpoint_text(const udp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

int32_t next_request_id() {
  // Random words come from the system's cryptographic source in batches, so
  // a request id costs no system call most of the time.
  thread_local std::array<uint32_t, 64> pool{};
  thread_local std::size_t used = pool.size();
  constexpr uint32_t kLow = 100000000;
  constexpr uint32_t kRange = 2147483647u - kLow;  // half-open: at most 2147483646
  constexpr uint64_t kLimit = (uint64_t{1} << 32) / kRange * kRange;
  for (;;) {
    if (used == pool.size()) {
      if (platform::random_bytes(std::as_writable_bytes(std::span(pool)))) {
        thread_local uint64_t fallback = 0x9E3779B97F4A7C15ull ^ reinterpret_cast<uintptr_t>(&used);
        for (auto& w : pool) {
          fallback = fallback * 6364136223846793005ull + 1442695040888963407ull;
          w = static_cast<uint32_t>(fallback >> 32);
        }
      }
      used = 0;
    }
    const uint32_t draw = pool[used++];
    if (draw < kLimit) return static_cast<int32_t>(kLow + draw % kRange);
  }
}

asio::awaitable<Result<asio::ip::address>> resolve_target(std::string_view host) {
  auto address = co_await net::resolve_host(std::string(host));
  if (!address) co_return std::unexpected(Error::dns(address.error().display()));
  co_return *address;
}

// --- Transport -----------------------------------------------------------------

// The place where one request's outcome is put: a reply, a time-out or the
// end of the wait. The first outcome wins; later ones are refused. A
// requester waiting on the context of the thread that puts the outcome
// resumes on that thread at once, so a reply costs no wake-up of another
// thread.
class ReplySlot : public std::enable_shared_from_this<ReplySlot> {
 public:
  // False when the slot already holds an outcome.
  bool put(asio::error_code ec, std::vector<uint8_t> data) {
    std::function<void(asio::error_code, std::vector<uint8_t>)> resume;
    {
      std::lock_guard lock(mutex_);
      if (filled_) return false;
      filled_ = true;
      resume = std::move(waiter_);
      if (!resume) {
        ec_ = ec;
        data_ = std::move(data);
      }
    }
    if (resume) resume(ec, std::move(data));
    return true;
  }
  // Ends the wait with ChannelError.
  void close() { put(asio::experimental::error::channel_closed, {}); }
  // Drops the waiter without resuming it (its context runs no more): the
  // waiting frame, which holds this slot, is destroyed with it.
  void abandon() {
    std::function<void(asio::error_code, std::vector<uint8_t>)> dropped;
    {
      std::lock_guard lock(mutex_);
      filled_ = true;
      dropped = std::move(waiter_);
      waiter_ = nullptr;
    }
    // `dropped` goes here, outside the lock: the frame's destructors take the
    // client's lock to leave the pending table.
  }

  // Waits for the outcome; a cancelled wait ends with operation_aborted.
  template <typename Token>
  auto async_receive(Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code, std::vector<uint8_t>)>(
        [self = shared_from_this()](auto handler) {
          using Handler = decltype(handler);
          auto shared = std::make_shared<Handler>(std::move(handler));
          // Connected before the waiter is in place, so a cancellation never
          // races with the resumption.
          auto cancel = asio::get_associated_cancellation_slot(*shared);
          if (cancel.is_connected()) {
            cancel.assign([weak = std::weak_ptr<ReplySlot>(self)](asio::cancellation_type) {
              if (auto slot = weak.lock()) slot->put(asio::error::operation_aborted, {});
            });
          }
          {
            std::lock_guard lock(self->mutex_);
            if (!self->filled_) {
              self->waiter_ = [shared](asio::error_code ec, std::vector<uint8_t> data) {
                auto ex = asio::get_associated_executor(*shared);
                asio::dispatch(ex, [shared, ec, data = std::move(data)]() mutable {
                  std::move (*shared)(ec, std::move(data));
                });
              };
              return;
            }
          }
          // The outcome came before the wait began.
          auto ex = asio::get_associated_executor(*shared);
          asio::post(ex,
                     [self, shared]() mutable { std::move (*shared)(self->ec_, std::move(self->data_)); });
        },
        token);
  }

 private:
  std::mutex mutex_;
  bool filled_ = false;
  asio::error_code ec_;
  std::vector<uint8_t> data_;
  std::function<void(asio::error_code, std::vector<uint8_t>)> waiter_;
};

struct Pending {
  udp::endpoint target;
  uint64_t token = 0;
  std::shared_ptr<ReplySlot> slot;
};

// The time-outs of the waiting attempts: one timer for all of them, armed
// for the earliest, so an attempt that ends in time costs no timer operation
// (and no wake-up of another thread for a cancelled timer).
class Deadlines : public std::enable_shared_from_this<Deadlines> {
 public:
  using Key = std::pair<Clock::time_point, uint64_t>;

  explicit Deadlines(asio::any_io_executor ex) : strand_(asio::make_strand(ex)), timer_(strand_) {}

  // The slot gets a time-out at `at` unless the key is removed before.
  Key add(Clock::time_point at, std::weak_ptr<ReplySlot> slot) {
    std::lock_guard lock(mutex_);
    const Key key{at, ++serial_};
    queue_.emplace(key, std::move(slot));
    if (at < armed_) {
      armed_ = at;
      asio::post(strand_, [self = shared_from_this()] { self->arm(); });
    }
    return key;
  }
  void remove(const Key& key) {
    std::lock_guard lock(mutex_);
    queue_.erase(key);
  }

 private:
  // On the strand.
  void arm() {
    Clock::time_point at;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        armed_ = Clock::time_point::max();
        return;
      }
      at = queue_.begin()->first.first;
      armed_ = at;
    }
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](std::error_code ec) {
      if (ec != asio::error::operation_aborted) self->expire();
    });
  }
  void expire() {
    std::vector<std::shared_ptr<ReplySlot>> due;
    {
      std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      while (!queue_.empty() && queue_.begin()->first.first <= now) {
        if (auto slot = queue_.begin()->second.lock()) due.push_back(std::move(slot));
        queue_.erase(queue_.begin());
      }
    }
    arm();
    for (auto& slot : due) slot->put(asio::error::timed_out, {});
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  std::mutex mutex_;
  std::map<Key, std::weak_ptr<ReplySlot>> queue_;
  uint64_t serial_ = 0;
  Clock::time_point armed_ = Clock::time_point::max();
};

struct SnmpClient::Impl {
  asio::any_io_executor ex;
  std::size_t pool_size = 0;
  std::vector<std::unique_ptr<udp::socket>> v4;
  std::vector<std::unique_ptr<udp::socket>> v6;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> closed{false};
  // Receive tasks still running; `shutdown` waits for none.
  std::atomic<std::size_t> receivers{0};

  std::mutex mutex;
  std::unordered_map<int32_t, Pending> pending;
  uint64_t next_token = 0;

  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> delivered{0};
  std::atomic<uint64_t> unmatched{0};
  std::atomic<uint64_t> wrong_sender{0};

  std::shared_ptr<Deadlines> deadlines;

  explicit Impl(asio::any_io_executor e) : ex(std::move(e)), deadlines(std::make_shared<Deadlines>(ex)) {}
};

namespace {

// The request's place in the pending table for as long as it waits: the
// destructor removes it, so a request that is abandoned (time-out,
// cancellation, error) leaves nothing behind. A newer registration under the
// same id is left alone.
class Registration {
 public:
  Registration(std::shared_ptr<SnmpClient::Impl> impl, int32_t id, const udp::endpoint& target,
               std::shared_ptr<ReplySlot> slot)
      : impl_(std::move(impl)), id_(id) {
    std::shared_ptr<ReplySlot> replaced;
    {
      std::lock_guard lock(impl_->mutex);
      token_ = ++impl_->next_token;
      auto [it, inserted] = impl_->pending.try_emplace(id_);
      if (!inserted) replaced = std::move(it->second.slot);
      it->second = Pending{target, token_, std::move(slot)};
    }
    // The request that waited under this id ends with ChannelError.
    if (replaced) replaced->close();
  }
  ~Registration() {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->pending.find(id_);
    if (it != impl_->pending.end() && it->second.token == token_) impl_->pending.erase(it);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  std::shared_ptr<SnmpClient::Impl> impl_;
  int32_t id_;
  uint64_t token_ = 0;
};

// Replies read one after another before the loop waits again; bounded, so
// that a flood cannot keep the thread from its other work.
constexpr int kBurst = 64;

// Hands one datagram to the request waiting for it.
void deliver(SnmpClient::Impl& impl, const udp::endpoint& sender, Bytes data) {
  log::trace(kTarget, "Got {} bytes on {}", data.size(), endpoint_text(sender));
  auto id = read_v1_request_id(data);
  if (!id) {
    auto v3 = read_v3_msg_id(data);
    if (!v3) {
      log::error(kTarget, "Error reading pdu request id: {}", snmp_error_name(v3.error()));
      return;
    }
    id = *v3;
  }
  log::trace(kTarget, "PDU request id: {}", *id);

  std::shared_ptr<ReplySlot> slot;
  {
    std::lock_guard lock(impl.mutex);
    auto it = impl.pending.find(*id);
    if (it == impl.pending.end()) {
      impl.unmatched.fetch_add(1, std::memory_order_relaxed);
      log::warn(kTarget, "No recv channel for req {} {}", endpoint_text(sender), *id);
      return;
    }
    if (it->second.target != sender) {
      // Only the address the request went to may answer it; the request
      // keeps waiting for its own reply.
      impl.wrong_sender.fetch_add(1, std::memory_order_relaxed);
      log::warn(kTarget, "Reply for req {} from {} instead of {}, dropped", *id, endpoint_text(sender),
                endpoint_text(it->second.target));
      return;
    }
    slot = std::move(it->second.slot);
    impl.pending.erase(it);
  }
  // Dispatched: a requester of this context resumes here, on the thread
  // that read its reply, instead of waking another thread for it.
  if (!slot->put(asio::error_code{}, std::vector<uint8_t>(data.begin(), data.end()))) {
    log::error(kTarget, "Error sending pdu buffer on channel");
    return;
  }
  impl.delivered.fetch_add(1, std::memory_order_relaxed);
}

asio::awaitable<void> receive_loop(std::shared_ptr<SnmpClient::Impl> impl, udp::socket* socket) {
  // Written only as far as a datagram reaches, so untouched pages stay
  // uncommitted.
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kMaxDatagram);
  udp::endpoint sender;
  // Replies that arrived together are read at once, without a wait through
  // the reactor for each.
  std::error_code nb;
  socket->non_blocking(true, nb);
  for (;;) {
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buffer.get(), kMaxDatagram), sender,
                                                       asio::experimental::as_tuple(asio::use_awaitable));
    if (impl->closed.load(std::memory_order_relaxed) || ec == asio::error::operation_aborted ||
        ec == asio::error::bad_descriptor) {
      co_return;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) {
      log::error(kTarget, "Error receiving udp data: {}", ec.message());
      continue;
    }
    deliver(*impl, sender, Bytes(buffer.get(), n));
    for (int more = 0; more < kBurst && !nb; ++more) {
      if (impl->closed.load(std::memory_order_relaxed) || !socket->is_open()) co_return;
      std::error_code again;
      const std::size_t got =
          socket->receive_from(asio::buffer(buffer.get(), kMaxDatagram), sender, 0, again);
      if (again == asio::error::would_block || again == asio::error::try_again) break;
      if (again == asio::error::operation_aborted || again == asio::error::bad_descriptor) co_return;
      if (again) {
        log::error(kTarget, "Error receiving udp data: {}", again.message());
        continue;
      }
      deliver(*impl, sender, Bytes(buffer.get(), got));
    }
  }
}

// Runs one receive task, counted while it runs so that `shutdown` can wait
// for its end.
asio::awaitable<void> counted_receive_loop(std::shared_ptr<SnmpClient::Impl> impl, udp::socket* socket) {
  struct Done {
    SnmpClient::Impl* impl;
    ~Done() { impl->receivers.fetch_sub(1); }
  } done{impl.get()};
  co_await receive_loop(impl, socket);
}

void spawn_receiver(const std::shared_ptr<SnmpClient::Impl>& impl, udp::socket* socket) {
  impl->receivers.fetch_add(1);
  async::spawn(impl->ex, counted_receive_loop(impl, socket));
}

}  // namespace

Result<SnmpClient> SnmpClient::create(asio::any_io_executor ex, std::size_t pool_size) {
  log::info(kTarget, "Creating {} UDP sockets", pool_size);
  auto impl = std::make_shared<Impl>(ex);
  impl->pool_size = pool_size;
  for (std::size_t i = 0; i < pool_size; ++i) {
    auto socket = std::make_unique<udp::socket>(ex);
    asio::error_code ec;
    socket->open(udp::v4(), ec);
    if (!ec) socket->bind(udp::endpoint(udp::v4(), 0), ec);
    if (ec) return std::unexpected(Error::io(ec.message()));
    impl->v4.push_back(std::move(socket));
  }
  for (std::size_t i = 0; i < pool_size; ++i) {
    auto socket = std::make_unique<udp::socket>(ex);
    asio::error_code ec;
    socket->open(udp::v6(), ec);
    if (!ec) socket->set_option(asio::ip::v6_only(true), ec);
    if (!ec) socket->bind(udp::endpoint(udp::v6(), 0), ec);
    if (ec) continue;
    impl->v6.push_back(std::move(socket));
  }
  for (std::size_t i = 0; i < pool_size; ++i) {
    spawn_receiver(impl, impl->v4[i].get());
    if (i < impl->v6.size()) spawn_receiver(impl, impl->v6[i].get());
  }
  return SnmpClient(std::move(impl));
}

asio::awaitable<void> SnmpClient::shutdown() const {
  close();
  // The receive tasks see the closed sockets at their next turn; a task that
  // never got its turn is not waited for beyond the limit (it ends with the
  // executor's context).
  asio::steady_timer timer(impl_->ex);
  const auto limit = std::chrono::steady_clock::now() + kShutdownWait;
  while (impl_->receivers.load() > 0 && std::chrono::steady_clock::now() < limit) {
    timer.expires_after(std::chrono::milliseconds(2));
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

void SnmpClient::close() const {
  impl_->closed.store(true);
  // The sockets are closed on their executor, where their receive tasks run.
  asio::post(impl_->ex, [impl = impl_] {
    for (auto& s : impl->v4) s->close();
    for (auto& s : impl->v6) s->close();
  });
}

void SnmpClient::abandon_waits() const {
  std::vector<std::shared_ptr<ReplySlot>> slots;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& [id, pending] : impl_->pending) slots.push_back(pending.slot);
  }
  for (auto& slot : slots) slot->abandon();
}

std::size_t SnmpClient::ipv4_sockets() const {
  return impl_->v4.size();
}
std::size_t SnmpClient::ipv6_sockets() const {
  return impl_->v6.size();
}
std::size_t SnmpClient::next_socket() const {
  return impl_->next.load();
}

ClientStats SnmpClient::stats() const {
  ClientStats s;
  {
    std::lock_guard lock(impl_->mutex);
    s.pending = impl_->pending.size();
  }
  s.datagrams_sent = impl_->sent.load();
  s.replies_delivered = impl_->delivered.load();
  s.replies_unmatched = impl_->unmatched.load();
  s.replies_wrong_sender = impl_->wrong_sender.load();
  return s;
}

namespace {

// One attempt: registers the request, sends it and waits for the reply or,
// with a limit, until the limit passes (then nothing). The limit is an entry
// in the client's time-out queue that puts a time-out into the reply's slot,
// so a request costs no task, strand or timer of its own and a reply resumes
// its requester directly.
asio::awaitable<std::optional<Result<std::vector<uint8_t>>>> exchange(
    std::shared_ptr<SnmpClient::Impl> impl, int32_t id, std::vector<uint8_t> message, udp::endpoint target,
    std::optional<std::chrono::steady_clock::duration> limit) {
  using Outcome = std::optional<Result<std::vector<uint8_t>>>;
  auto slot = std::make_shared<ReplySlot>();
  Registration registration(impl, id, target, slot);

  const std::size_t k = impl->next.load();
  udp::socket* socket = nullptr;
  if (target.address().is_v6()) {
    if (k >= impl->v6.size()) co_return Outcome(std::unexpected(Error::no_ipv6_socket()));
    socket = impl->v6[k].get();
  } else {
    socket = impl->v4[k].get();
  }
  if (log::enabled(log::Level::Trace, kTarget)) {
    asio::error_code ignored;
    log::trace(kTarget, "Sending on socket {}", endpoint_text(socket->local_endpoint(ignored)));
  }
  if (auto ec = send_datagram(socket->native_handle(), message, target)) {
    co_return Outcome(std::unexpected(Error::io(ec.message())));
  }
  impl->sent.fetch_add(1, std::memory_order_relaxed);
  // Advance and wrap in one step, so every reader sees a valid index.
  std::size_t current = impl->next.load();
  while (!impl->next.compare_exchange_weak(current, (current + 1) % impl->pool_size)) {
  }

  // Leaves the time-out queue however the wait ends.
  struct Limit {
    Deadlines* deadlines = nullptr;
    Deadlines::Key key{};
    ~Limit() {
      if (deadlines) deadlines->remove(key);
    }
  } guard;
  if (limit) {
    guard.key = impl->deadlines->add(async::detail::deadline_after(*limit), slot);
    guard.deadlines = impl->deadlines.get();
  }
  auto [ec, reply] = co_await slot->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec == asio::error::timed_out && limit) co_return std::nullopt;
  if (ec) co_return Outcome(std::unexpected(Error::channel()));
  co_return Outcome(std::move(reply));
}

}  // namespace

asio::awaitable<Result<std::vector<uint8_t>>> SnmpClient::send_and_wait(int32_t id,
                                                                        std::vector<uint8_t> message,
                                                                        udp::endpoint target) const {
  auto outcome = co_await exchange(impl_, id, std::move(message), target, std::nullopt);
  co_return std::move(*outcome);
}

void SnmpClient::cancel_request(const udp::endpoint& target, int32_t id) const {
  log::trace(kTarget, "Cancelling request {} ({})", endpoint_text(target), id);
  std::shared_ptr<ReplySlot> slot;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->pending.find(id);
    if (it == impl_->pending.end()) return;
    slot = std::move(it->second.slot);
    impl_->pending.erase(it);
  }
  slot->close();
}

asio::awaitable<Result<std::vector<uint8_t>>> SnmpClient::send_with_retries(const SnmpOptions& options,
                                                                            asio::ip::address target,
                                                                            std::vector<uint8_t> message,
                                                                            int32_t id) const {
  const udp::endpoint destination(target, options.snmp_port);
  using std::chrono::milliseconds;
  uint64_t attempt_ms = options.snmp_exponential_backoff ? 1000 : uint64_t{options.snmp_timeout} * 1000;
  Error last = Error::timeout();
  const uint64_t attempts = options.snmp_retry_count;
  uint64_t made = 0;
  for (uint64_t attempt = 1; attempt <= attempts; ++attempt) {
    uint64_t wait_ms = attempt_ms;
    if (options.deadline) {
      // The attempts left share the time left, so the retries are sent
      // before the run's deadline ends the request.
      const auto left = std::chrono::duration_cast<milliseconds>(*options.deadline - Clock::now()).count();
      if (left <= 0) break;
      wait_ms = std::min<uint64_t>(
          wait_ms, std::max<uint64_t>(1, static_cast<uint64_t>(left) / (attempts - attempt + 1)));
    }
    ++made;
    log::debug(kTarget, "SNMP req attempt #{} of {}, timeout {} ms", attempt, attempts, wait_ms);
    auto reply = co_await exchange(impl_, id, message, destination, milliseconds(wait_ms));
    if (reply && *reply) co_return std::move(**reply);
    if (!reply) {
      log::debug(kTarget, "SNMP req timed out");
      last = Error::timeout();
    } else {
      last = reply->error();
      log::debug(kTarget, "Error in snmp req: {}, waiting 1 second", last.display());
      auto pause = milliseconds(1000);
      if (options.deadline) {
        pause = std::min(pause, std::chrono::duration_cast<milliseconds>(*options.deadline - Clock::now()));
      }
      if (pause.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, pause);
        co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      }
    }
    cancel_request(destination, id);
    if (options.snmp_exponential_backoff)
      attempt_ms = attempt_ms > UINT64_MAX / 2 ? UINT64_MAX : attempt_ms * 2;
  }
  log::debug(kTarget, "Aborting after {} attempt(s): {}", made, last.display());
  co_return std::unexpected(std::move(last));
}

// --- Requests --------------------------------------------------------------------

namespace {

Bytes as_bytes(const Text& text) {
  return Bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Builds, sends and checks one v1/v2c request.
asio::awaitable<Result<CheckedReply>> request(const SnmpClient& client, const SnmpOptions& options,
                                              uint8_t pdu, const std::vector<Oid>& oids,
                                              uint32_t non_repeaters, uint32_t max_repetitions) {
  const int32_t id = next_request_id();
  auto target = co_await resolve_target(options.address.view());
  if (!target) co_return std::unexpected(target.error());

  std::vector<OidView> views(oids.begin(), oids.end());
  auto buffer = std::make_unique<BerWriteBuffer>();
  const int64_t version = options.snmp_version == SnmpVersion::V1 ? 0 : 1;
  std::expected<Bytes, BuildError> built;
  switch (pdu) {
    case tag::kGetNextRequest:
      built = build_getnext_request(version, as_bytes(options.community()), id, views.at(0), *buffer);
      break;
    case tag::kGetBulkRequest:
      built = build_getbulk_request(version, as_bytes(options.community()), id, views, non_repeaters,
                                    max_repetitions, *buffer);
      break;
    default: built = build_get_request(version, as_bytes(options.community()), id, views, *buffer); break;
  }
  if (!built) {
    if (built.error() == BuildError::InvalidOid) co_return std::unexpected(Error::invalid_oid());
    co_return std::unexpected(Error::encode("request does not fit in 4096 bytes"));
  }
  auto reply = co_await client.send_with_retries(options, *target,
                                                 std::vector<uint8_t>(built->begin(), built->end()), id);
  if (!reply) co_return std::unexpected(reply.error());
  co_return check_reply(*reply, id, options.community().view());
}

// What a value costs to hold beyond its own place: the bytes of its text and
// the elements of an array (SEQUENCE values nest at most 32 deep).
std::size_t value_footprint(const Value& value) {
  if (auto text = value.as_str()) return text->size();
  if (auto bytes = value.as_bytes()) return bytes->size();
  if (const Array* items = value.as_array()) {
    std::size_t sum = 0;
    for (const auto& item : *items) sum += sizeof(Value) + value_footprint(item);
    return sum;
  }
  return 0;
}

bool in_subtree(const Oid& oid, const Oid& root) {
  return oid.size() >= root.size() && std::equal(root.begin(), root.end(), oid.begin());
}

}  // namespace

std::size_t WalkResult::cost(const VarBind& vb) {
  return sizeof(VarBind) + vb.oid.size() * sizeof(uint32_t) + value_footprint(vb.value);
}

std::expected<void, Error> WalkResult::add(VarBind vb) {
  const std::size_t c = cost(vb);
  if (bytes_ + c > limit_ || (charge_ && !charge_->add(c)))
    return std::unexpected(Error::walk_too_large(limit_));
  bytes_ += c;
  out_.push_back(std::move(vb));
  return {};
}

Task SnmpClient::get(const SnmpOptions& options, const std::vector<Oid>& oids) const {
  if (options.snmp_version == SnmpVersion::V3) {
    co_return co_await v3_get(*this, options, format_oid_list(oids));
  }
  auto reply = co_await request(*this, options, tag::kGetRequest, oids, 0, 0);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->error_status != 0)
    co_return std::unexpected(Error::error_status(reply->error_status, reply->error_index));
  co_return std::move(reply->varbinds);
}

Task SnmpClient::get_bulk(const SnmpOptions& options, const std::vector<Oid>& oids, uint32_t non_repeaters,
                          uint32_t max_repetitions) const {
  if (options.snmp_version == SnmpVersion::V3) co_return std::unexpected(Error::not_supported_for_v3());
  auto reply = co_await request(*this, options, tag::kGetBulkRequest, oids, non_repeaters, max_repetitions);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->error_status != 0)
    co_return std::unexpected(Error::error_status(reply->error_status, reply->error_index));
  co_return std::move(reply->varbinds);
}

asio::awaitable<Result<std::optional<VarBind>>> SnmpClient::get_next(const SnmpOptions& options,
                                                                     const Oid& oid) const {
  if (options.snmp_version == SnmpVersion::V3) co_return std::unexpected(Error::not_supported_for_v3());
  // (A braced list inside a co_await expression trips g++ 12.)
  const std::vector<Oid> oids(1, oid);
  auto reply = co_await request(*this, options, tag::kGetNextRequest, oids, 0, 0);
  if (!reply) co_return std::unexpected(reply.error());
  // A version 1 agent marks the end of its MIB with noSuchName.
  if (reply->error_status == kNoSuchName) co_return std::optional<VarBind>();
  if (reply->error_status != 0)
    co_return std::unexpected(Error::error_status(reply->error_status, reply->error_index));
  if (reply->varbinds.empty() || reply->varbinds.back().exception != VarBindException::None) {
    co_return std::optional<VarBind>();
  }
  co_return std::optional<VarBind>(std::move(reply->varbinds.back()));
}

Task SnmpClient::walk(const SnmpOptions& options, const Oid& root, std::size_t limit,
                      std::shared_ptr<GrowthCharge> charge) const {
  if (options.snmp_version == SnmpVersion::V3) {
    co_return co_await v3_walk(format_oid(root), *this, options, limit, std::move(charge));
  }
  Oid current = root;
  WalkResult out(limit, std::move(charge));
  for (;;) {
    auto step = co_await get_next(options, current);
    if (!step) co_return std::unexpected(step.error());
    if (!*step) break;
    VarBind& vb = **step;
    // An OID that does not come after the one asked for would make the walk
    // repeat itself until the deadline.
    if (!in_subtree(vb.oid, root) || !(vb.oid > current)) break;
    current = vb.oid;
    if (auto kept = out.add(std::move(vb)); !kept) co_return std::unexpected(kept.error());
  }
  co_return std::move(out).take();
}

Task SnmpClient::bulk_walk(const SnmpOptions& options, const Oid& root, std::size_t limit,
                           std::shared_ptr<GrowthCharge> charge) const {
  if (options.snmp_version == SnmpVersion::V3) {
    co_return co_await v3_walk(format_oid(root), *this, options, limit, std::move(charge));
  }
  // Max-repetitions 0 asks for nothing and would end every walk empty.
  uint32_t max_repetitions = options.snmp_max_bulk_items.value_or(10);
  if (max_repetitions == 0) max_repetitions = 10;
  Oid current = root;
  WalkResult out(limit, std::move(charge));
  for (;;) {
    const std::vector<Oid> oids(1, current);
    auto answer = co_await get_bulk(options, oids, 0, max_repetitions);
    if (!answer) co_return std::unexpected(answer.error());
    if (answer->empty()) break;
    bool ended = false;
    for (auto& vb : *answer) {
      if (vb.exception != VarBindException::None || !in_subtree(vb.oid, root) || !(vb.oid > current)) {
        ended = true;
        break;
      }
      current = vb.oid;
      if (auto kept = out.add(std::move(vb)); !kept) co_return std::unexpected(kept.error());
    }
    if (ended) break;
  }
  co_return std::move(out).take();
}

// --- Process-wide clients ------------------------------------------------------------

namespace {

// A process-wide client slot. The slots are never destroyed: the clients'
// sockets belong to a context that is gone by the time static destructors
// run, so their owners (the agent's run, the script thread) empty them
// while that context still exists.
struct ClientCell {
  std::mutex mutex;
  std::optional<SnmpClient> client;
  bool closed = false;  // no client is made any more
  // The client taken by a close, kept until its waiting requests are dropped.
  std::optional<SnmpClient> closing;
};

ClientCell& source_cell() {
  static auto* cell = new ClientCell();
  return *cell;
}

ClientCell& lua_cell() {
  static auto* cell = new ClientCell();
  return *cell;
}

std::expected<SnmpClient, std::string> cell_client(ClientCell& cell) {
  std::lock_guard lock(cell.mutex);
  if (cell.client) return *cell.client;
  auto ex = async::current_executor();
  if (!ex || cell.closed) return std::unexpected(std::string("failed to initialize snmp client"));
  auto created = SnmpClient::create(*ex);
  if (!created) {
    log::error(kTarget, "Creating the SNMP client failed: {}", created.error().display());
    return std::unexpected(std::string("failed to initialize snmp client"));
  }
  cell.client = *created;
  return *cell.client;
}

std::optional<SnmpClient> take_client(ClientCell& cell) {
  std::lock_guard lock(cell.mutex);
  return std::exchange(cell.client, std::nullopt);
}

}  // namespace

std::expected<SnmpClient, std::string> source_snmp_client() {
  return cell_client(source_cell());
}

std::expected<SnmpClient, std::string> lua_snmp_client() {
  return cell_client(lua_cell());
}

asio::awaitable<void> close_source_snmp_client() {
  std::optional<SnmpClient> client;
  {
    auto& cell = source_cell();
    std::lock_guard lock(cell.mutex);
    cell.closed = true;
    cell.closing = std::exchange(cell.client, std::nullopt);
    client = cell.closing;
  }
  if (client) co_await client->shutdown();
}

void release_source_snmp_client() {
  std::optional<SnmpClient> client;
  {
    std::lock_guard lock(source_cell().mutex);
    client = std::exchange(source_cell().closing, std::nullopt);
  }
  if (client) client->abandon_waits();
}

void release_lua_snmp_client() {
  if (auto client = take_client(lua_cell())) client->abandon_waits();
}

}  // namespace va::snmp
