#include "net/src/icmp/echo_client.hpp"

#include <fmt/format.h>

#include <array>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/defer.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/icmp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/src/async/handback.hpp"
#include "core/src/async/select.hpp"
#include "core/src/log/log.hpp"
#include "net/src/addr/address_range.hpp"
#include "net/src/icmp/echo_wire.hpp"
#include "net/src/probe/once.hpp"

namespace va::net {

std::string EchoError::display() const {
  switch (kind_) {
    case Kind::Timeout: return fmt::format("Request timeout for icmp_seq {}", seq_);
    case Kind::Send: return "Error sending ICMP request: " + reason_;
    case Kind::Closed: return "ICMP client closed";
  }
  return {};
}

namespace {

using Clock = std::chrono::steady_clock;

// Who a request went to and how it is told apart on the wire.
struct Key {
  AddressNumber peer = 0;
  uint16_t identifier = 0;
  uint16_t sequence = 0;
  friend bool operator==(const Key&, const Key&) = default;
};

struct KeyHash {
  std::size_t operator()(const Key& k) const {
    uint64_t lo = static_cast<uint64_t>(k.peer);
    uint64_t hi = static_cast<uint64_t>(k.peer >> 64);
    uint64_t h = lo * 0x9e3779b97f4a7c15ull ^ (hi + 0x632be59bd9b4e019ull);
    h ^= (uint64_t{k.identifier} << 16 | k.sequence) * 0xbf58476d1ce4e5b9ull;
    return static_cast<std::size_t>(h ^ (h >> 31));
  }
};

struct Arrival {
  uint8_t type;
  uint8_t code;
  Clock::time_point at;
};

// How a request ended.
struct Outcome {
  enum class Kind : uint8_t { Answer, Timeout, Closed, Cancelled } kind;
  Arrival arrival{};
};

using Completion = std::move_only_function<void(Outcome)>;

// A completion bound to its outcome, called once the table is unlocked.
// Kept by value: a request's end costs no allocation of its own.
struct Deferred {
  Completion done;
  Outcome outcome{};
  explicit operator bool() const { return static_cast<bool>(done); }
  void operator()() { done(outcome); }
};

struct Pending {
  uint64_t serial;
  std::multimap<Clock::time_point, Key>::iterator deadline;
  // Set once the request waits; an outcome that comes earlier is kept.
  Completion complete;
  std::optional<Outcome> early;
};

uint16_t checksum(std::span<const uint8_t> data) {
  uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (i < data.size()) sum += static_cast<uint32_t>(data[i] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// What one received packet answers, if anything.
struct Parsed {
  Key key;
  uint8_t type;
  uint8_t code;
};

}  // namespace

struct IcmpClient::Lease::Owner {
  std::mutex mutex;
  std::unordered_set<uint16_t> leased;
};

// Requests wait without a timer of their own: the client keeps their
// deadlines in one ordered queue, served by one timer on the background
// context, so a request costs a table entry, a send and a completion.
struct IcmpClient::Impl : std::enable_shared_from_this<IcmpClient::Impl> {
  IpFamily family;
  platform::IcmpSocket socket;
  asio::ip::icmp::socket receiver;
  asio::steady_timer sweeper;
  // The background context, whose one thread reads the socket.
  asio::execution_context* home;
  // One set of leased identifiers for the whole process: the raw sockets of
  // several clients (the sources' and the scripts') each see every reply, so
  // two requests in flight to one peer must not share an identifier even
  // when they go through different clients.
  static std::shared_ptr<Lease::Owner> process_leases() {
    static auto* owner = new std::shared_ptr<Lease::Owner>(std::make_shared<Lease::Owner>());
    return *owner;
  }

  std::mutex mutex;
  std::unordered_map<Key, Pending, KeyHash> pending;
  std::multimap<Clock::time_point, Key> deadlines;
  Clock::time_point sweep_at = Clock::time_point::max();  // when the sweeper fires next
  uint64_t next_serial = 0;
  uint16_t next_wire_sequence = 0;  // datagram sockets only
  bool closed = false;

  Impl(IpFamily f, platform::IcmpSocket s, const asio::any_io_executor& ex)
      : family(f), socket(s), receiver(ex), sweeper(ex), home(&asio::query(ex, asio::execution::context)) {}

  bool datagram() const { return socket.kind == platform::IcmpSocketKind::Datagram; }

  // Under `mutex`: ends the entry with `outcome`; gives the completion to
  // call (after unlocking), or nothing when the request does not wait yet
  // (it then finds the outcome when it starts waiting).
  Deferred finish(std::unordered_map<Key, Pending, KeyHash>::iterator it, Outcome outcome) {
    if (it->second.deadline != deadlines.end()) {
      deadlines.erase(it->second.deadline);
      it->second.deadline = deadlines.end();
    }
    if (!it->second.complete) {
      it->second.early = outcome;
      return {};
    }
    Completion done = std::move(it->second.complete);
    pending.erase(it);
    return Deferred{std::move(done), outcome};
  }

  // Gives the completion of the request `p` answers, to call once the
  // table is unlocked; nothing for someone else's traffic.
  Deferred deliver(const Parsed& p, Clock::time_point at) {
    std::lock_guard lock(mutex);
    auto it = pending.find(p.key);
    if (it == pending.end() || it->second.early) return {};  // someone else's traffic, or too late
    return finish(it, Outcome{Outcome::Kind::Answer, Arrival{p.type, p.code, at}});
  }

  // Under `mutex`: makes the sweeper fire by `deadline`.
  void sweep_by(Clock::time_point deadline) {
    if (deadline >= sweep_at) return;
    sweep_at = deadline;
    asio::post(sweeper.get_executor(), [self = shared_from_this()] { self->arm_sweeper(); });
  }

  // On the background context.
  void arm_sweeper() {
    Clock::time_point at;
    {
      std::lock_guard lock(mutex);
      if (deadlines.empty()) {
        sweep_at = Clock::time_point::max();
        return;
      }
      at = deadlines.begin()->first;
      sweep_at = at;
    }
    sweeper.expires_at(at);
    sweeper.async_wait([self = shared_from_this()](std::error_code ec) {
      if (ec != asio::error::operation_aborted) self->sweep();
    });
  }

  void sweep() {
    std::vector<Deferred> expired;
    {
      std::lock_guard lock(mutex);
      const auto now = Clock::now();
      while (!deadlines.empty() && deadlines.begin()->first <= now) {
        auto it = pending.find(deadlines.begin()->second);
        if (it == pending.end()) {
          deadlines.erase(deadlines.begin());
          continue;
        }
        if (auto done = finish(it, Outcome{Outcome::Kind::Timeout})) expired.push_back(std::move(done));
      }
    }
    arm_sweeper();
    for (auto& done : expired) done();
  }

  void fail_all() {
    std::vector<Deferred> dropped;
    {
      std::lock_guard lock(mutex);
      closed = true;
      for (auto it = pending.begin(); it != pending.end();) {
        auto next = std::next(it);
        if (auto done = finish(it, Outcome{Outcome::Kind::Closed})) dropped.push_back(std::move(done));
        it = next;
      }
    }
    for (auto& done : dropped) done();
  }

  // Waits for the outcome of the request (key, serial). Cancellable: a
  // cancelled wait ends the request.
  template <typename Token>
  auto wait(Key key, uint64_t serial, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, Outcome)>(
        [self = shared_from_this(), key, serial](auto handler) {
          using Handler = decltype(handler);
          // The handler and the outcome it is given share one allocation.
          struct Waiter {
            Handler handler;
            Outcome outcome{};
          };
          auto shared = std::make_shared<Waiter>(Waiter{std::move(handler)});
          auto handler_ex = asio::get_associated_executor(shared->handler);
          Completion complete;
          if (&asio::query(handler_ex, asio::execution::context) == self->home) {
            // A requester on the background context itself (the ping
            // procedures run there): every outcome comes from that context's
            // thread, so the hand-back is a continuation of the reading
            // handler, with no wake-up and no gate.
            complete = [shared](Outcome o) mutable {
              shared->outcome = o;
              auto ex = asio::get_associated_executor(shared->handler);
              asio::defer(ex, [waiter = std::move(shared)]() mutable {
                std::move(waiter->handler)(std::error_code{}, waiter->outcome);
              });
            };
          } else {
            // A requester on another context: the hand-back never touches
            // that context once the requester can see the outcome.
            auto foreign = std::make_shared<async::ForeignCompletion>(handler_ex, [shared]() mutable {
              std::move(shared->handler)(std::error_code{}, shared->outcome);
            });
            complete = [foreign, waiter = shared](Outcome o) {
              waiter->outcome = o;
              foreign->complete();
            };
          }
          auto slot = asio::get_associated_cancellation_slot(shared->handler);
          std::optional<Outcome> ready;
          {
            std::lock_guard lock(self->mutex);
            auto it = self->pending.find(key);
            if (it == self->pending.end() || it->second.serial != serial) {
              ready = Outcome{Outcome::Kind::Closed};
            } else if (it->second.early) {
              ready = *it->second.early;
              self->pending.erase(it);
            } else {
              it->second.complete = std::move(complete);
            }
          }
          if (ready) {
            asio::post(handler_ex, [shared, outcome = *ready]() mutable {
              std::move(shared->handler)(std::error_code{}, outcome);
            });
            return;
          }
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<Impl>(self), key, serial](asio::cancellation_type) {
              auto self = weak.lock();
              if (!self) return;
              Deferred done;
              {
                std::lock_guard lock(self->mutex);
                auto it = self->pending.find(key);
                if (it == self->pending.end() || it->second.serial != serial || !it->second.complete) return;
                done = self->finish(it, Outcome{Outcome::Kind::Cancelled});
              }
              if (done) done();
            });
          }
        },
        token);
  }
};

namespace {

// Replies read one after another before the loop waits again; bounded, so
// that a flood cannot keep the context's thread from its other work.
constexpr int kBurst = 64;

asio::awaitable<void> receive_loop(std::shared_ptr<IcmpClient::Impl> impl) {
  using asio::experimental::as_tuple;
  std::vector<uint8_t> buffer(65536);
  asio::ip::icmp::endpoint from;
  const EchoWireKind wire = impl->datagram() ? EchoWireKind::Datagram : EchoWireKind::Raw;
  // The completions of one burst are handed back together, after its reads:
  // close together, they find the requesters' threads still awake instead
  // of waking one for each reply.
  std::vector<Deferred> answered;
  answered.reserve(kBurst);
  auto take = [&](std::size_t n, Clock::time_point at) {
    if (auto answer = parse_echo_answer(impl->family, wire, std::span(buffer.data(), n), from.address())) {
      if (auto done = impl->deliver(
              Parsed{Key{answer->peer, answer->identifier, answer->sequence}, answer->type, answer->code},
              at)) {
        answered.push_back(std::move(done));
      }
    }
  };
  auto hand_back = [&] {
    for (auto& done : answered) done();
    answered.clear();
  };
  // The loop waits for the socket to become readable and then reads what is
  // there without a wait through the reactor for each reply (a sweep's
  // replies arrive in bursts), and without a read that is bound to find
  // nothing before each wait (the socket is non-blocking).
  bool drained = true;
  for (;;) {
    if (!drained) {
      // The last burst stopped at its bound with replies still queued; the
      // reactor reports a socket only when more arrive, so read on after
      // the context's other work has had its turn.
      co_await asio::defer(impl->receiver.get_executor(), asio::use_awaitable);
    }
    if (drained) {
      auto [ec] =
          co_await impl->receiver.async_wait(asio::socket_base::wait_read, as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
            !impl->receiver.is_open()) {
          break;
        }
        continue;
      }
    }
    if (!impl->receiver.is_open()) break;
    bool gone = false;
    drained = false;
    for (int read = 0; read < kBurst; ++read) {
      std::error_code again;
      const std::size_t got = impl->receiver.receive_from(asio::buffer(buffer), from, 0, again);
      if (again == asio::error::would_block || again == asio::error::try_again) {
        drained = true;
        break;
      }
      if (again) {
        if (again == asio::error::bad_descriptor || !impl->receiver.is_open()) {
          gone = true;
          break;
        }
        // A datagram socket reports ICMP errors as socket errors; the request
        // concerned ends with its time-out.
        continue;
      }
      take(got, Clock::now());
    }
    hand_back();
    if (gone) break;
  }
  impl->fail_all();
}

}  // namespace

std::expected<std::shared_ptr<IcmpClient>, std::string> IcmpClient::create(IpFamily family, Options options) {
  auto opened = platform::open_icmp_socket(
      family == IpFamily::V4 ? platform::IcmpFamily::V4 : platform::IcmpFamily::V6, options.allow_raw);
  if (!opened) return std::unexpected(opened.error().message());
  auto ex = probe::background_executor();
  auto impl = std::make_shared<Impl>(family, *opened, ex);
  std::error_code ec;
  impl->receiver.assign(family == IpFamily::V4 ? asio::ip::icmp::v4() : asio::ip::icmp::v6(), opened->fd, ec);
  if (ec) {
    platform::close_icmp_socket(opened->fd);
    return std::unexpected(ec.message());
  }
  // The receive loop reads without waiting; the socket (which it owns now)
  // closes with it on failure.
  impl->receiver.non_blocking(true, ec);
  if (ec) return std::unexpected(ec.message());
  asio::co_spawn(ex, receive_loop(impl), asio::detached);
  return std::shared_ptr<IcmpClient>(new IcmpClient(std::move(impl)));
}

IcmpClient::~IcmpClient() {
  close();
}

void IcmpClient::close() {
  // The socket belongs to the background context: close it there.
  asio::post(impl_->receiver.get_executor(), [impl = impl_] {
    std::error_code ignored;
    impl->receiver.close(ignored);
    impl->fail_all();
  });
}

IpFamily IcmpClient::family() const {
  return impl_->family;
}

platform::IcmpSocketKind IcmpClient::socket_kind() const {
  return impl_->socket.kind;
}

IcmpClient::Lease::Lease(Lease&& other) noexcept : owner_(std::move(other.owner_)), value_(other.value_) {}

IcmpClient::Lease::~Lease() {
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex);
  owner_->leased.erase(value_);
}

IcmpClient::Lease IcmpClient::lease_identifier() {
  auto owner = Impl::process_leases();
  std::lock_guard lock(owner->mutex);
  uint16_t value = static_cast<uint16_t>(async::random_below(65536));
  // With every identifier taken (65,536 probes in flight) the draw is
  // shared; the peer and sequence still tell those requests apart.
  for (int tries = 0; owner->leased.contains(value) && tries < 65536; ++tries) {
    value = static_cast<uint16_t>(async::random_below(65536));
  }
  owner->leased.insert(value);
  return Lease(owner, value);
}

asio::awaitable<std::expected<EchoAnswer, EchoError>> IcmpClient::echo(
    asio::ip::address peer, uint16_t identifier, uint16_t sequence, std::span<const uint8_t> payload,
    std::chrono::steady_clock::duration timeout) {
  auto impl = impl_;
  const bool v4 = impl->family == IpFamily::V4;
  if (peer.is_v4() != v4) co_return std::unexpected(EchoError::send("address of the other family"));

  Key key{address_number(peer), identifier, sequence};
  uint64_t serial = 0;
  {
    std::lock_guard lock(impl->mutex);
    if (impl->closed) co_return std::unexpected(EchoError::closed());
    if (impl->datagram()) {
      // The system owns the identifier on the wire: a sequence number of our
      // own, unique among the requests in flight, tells requests apart.
      key.identifier = 0;
      do {
        key.sequence = impl->next_wire_sequence++;
      } while (impl->pending.contains(key));
    } else if (impl->pending.contains(key)) {
      co_return std::unexpected(EchoError::send("a request with this identifier and sequence is in flight"));
    }
    serial = impl->next_serial++;
    const auto deadline = Clock::now() + timeout;
    auto entry = impl->pending.emplace(key, Pending{serial, impl->deadlines.end(), {}, std::nullopt}).first;
    entry->second.deadline = impl->deadlines.emplace(deadline, key);
    impl->sweep_by(deadline);
  }
  // Whichever way this request ends, its entry goes.
  struct Forget {
    IcmpClient::Impl* impl;
    Key key;
    uint64_t serial;
    ~Forget() {
      std::lock_guard lock(impl->mutex);
      auto it = impl->pending.find(key);
      if (it == impl->pending.end() || it->second.serial != serial) return;
      if (it->second.deadline != impl->deadlines.end()) impl->deadlines.erase(it->second.deadline);
      impl->pending.erase(it);
    }
  } forget{impl.get(), key, serial};

  // Most requests are small: their message is built on the stack.
  std::array<uint8_t, 8 + 256> small{};
  std::vector<uint8_t> large;
  std::span<uint8_t> message;
  if (8 + payload.size() <= small.size()) {
    message = std::span(small.data(), 8 + payload.size());
  } else {
    large.resize(8 + payload.size());
    message = large;
  }
  message[0] = v4 ? 8 : 128;
  message[4] = static_cast<uint8_t>(identifier >> 8);
  message[5] = static_cast<uint8_t>(identifier);
  message[6] = static_cast<uint8_t>(key.sequence >> 8);
  message[7] = static_cast<uint8_t>(key.sequence);
  if (!payload.empty()) std::memcpy(message.data() + 8, payload.data(), payload.size());
  if (v4) {
    const uint16_t sum = checksum(message);
    message[2] = static_cast<uint8_t>(sum >> 8);
    message[3] = static_cast<uint8_t>(sum);
  }
  std::array<uint8_t, 16> to{};
  std::size_t to_len = 4;
  if (v4) {
    auto b = peer.to_v4().to_bytes();
    std::memcpy(to.data(), b.data(), 4);
  } else {
    auto b = peer.to_v6().to_bytes();
    std::memcpy(to.data(), b.data(), 16);
    to_len = 16;
  }
  const auto sent_at = Clock::now();
  if (auto ec = platform::send_icmp(impl->socket.fd, message, std::span(to.data(), to_len))) {
    co_return std::unexpected(EchoError::send(ec.message()));
  }
  auto [ec, outcome] = co_await impl->wait(key, serial, asio::experimental::as_tuple(asio::use_awaitable));
  switch (outcome.kind) {
    case Outcome::Kind::Answer:
      co_return EchoAnswer{outcome.arrival.type, outcome.arrival.code, outcome.arrival.at - sent_at,
                           impl->family};
    case Outcome::Kind::Timeout:
    case Outcome::Kind::Cancelled: co_return std::unexpected(EchoError::timeout(sequence));
    case Outcome::Kind::Closed: break;
  }
  co_return std::unexpected(EchoError::closed());
}

std::string_view client_create_failed_text(IpFamily family) {
  return family == IpFamily::V4 ? "Failed to create ping client" : "Failed to create IPv6 ping client";
}

std::expected<std::shared_ptr<IcmpClient>, std::string> shared_ping_client(IpFamily family) {
  static auto* v4 = new probe::ProcessOnce<IcmpClient, std::string>();
  static auto* v6 = new probe::ProcessOnce<IcmpClient, std::string>();
  auto& slot = family == IpFamily::V4 ? *v4 : *v6;
  return slot.get([family]() -> std::expected<std::shared_ptr<IcmpClient>, std::string> {
    auto built = IcmpClient::create(family);
    if (!built) {
      log::debug("source.icmp", "{}: {}", client_create_failed_text(family), built.error());
      return std::unexpected(std::string(client_create_failed_text(family)));
    }
    return *built;
  });
}

}  // namespace va::net
