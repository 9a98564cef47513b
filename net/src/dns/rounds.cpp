#include "net/src/dns/rounds.hpp"

#include <algorithm>
#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <random>
#include <span>
#include <unordered_map>

#include "net/src/dns/message.hpp"
#include "platform/src/net/resolver_socket.hpp"
#include "platform/src/os/random.hpp"

namespace va::net::dns {

namespace {

using Clock = std::chrono::steady_clock;

// The largest message a server may send: a TCP message's length is 16 bits,
// and a datagram is read whole into a buffer of this size.
constexpr std::size_t kMaxMessage = 65535;
// TCP connections open at once; an exchange beyond waits its turn within its
// wait on the server.
constexpr std::size_t kMaxTcpConnections = 16;
// Datagrams read from one socket before others get their turn.
constexpr int kReadBurst = 64;
// How often a waiting exchange asks whether it is still wanted, so that the
// questions of a lookup gone leave the shared sockets soon.
constexpr auto kWantedEvery = std::chrono::seconds(1);
constexpr std::size_t kIdentifiers = 65536;
// The receive buffer asked for a shared datagram socket.
constexpr int kReceiveBuffer = 1 << 20;

// The wait on server `index` of `count`: the time-out on the first, a share
// of its doubling on each later one, a second at least; the same in every
// round.
Clock::duration server_wait(int timeout, std::size_t index, std::size_t count) {
  long seconds = static_cast<long>(timeout) << std::min<std::size_t>(index, 8);
  if (index > 0) seconds /= static_cast<long>(count);
  return std::chrono::seconds(std::max(seconds, 1L));
}

// The receive buffer of the background thread: one datagram is read at a
// time, whole.
std::span<char> datagram_buffer() {
  thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer = std::make_unique<char[]>(kMaxMessage);
  return {buffer.get(), kMaxMessage};
}

uint16_t u16(std::string_view m, std::size_t at) {
  return static_cast<uint16_t>((static_cast<unsigned char>(m[at]) << 8) |
                               static_cast<unsigned char>(m[at + 1]));
}

// Query identifiers from the system's random source, drawn in batches (a
// guessable identifier lets an off-path sender forge an answer).
class Identifiers {
 public:
  uint16_t next() {
    if (at_ == batch_.size()) refill();
    return batch_[at_++];
  }

 private:
  void refill() {
    if (platform::random_bytes(std::as_writable_bytes(std::span(batch_)))) {
      // No random source: the best the library has.
      static thread_local std::mt19937 fallback(std::random_device{}());
      for (auto& id : batch_) id = static_cast<uint16_t>(fallback());
    }
    at_ = 0;
  }
  std::array<uint16_t, 128> batch_{};
  std::size_t at_ = batch_.size();
};

class Exchange;

// The datagram socket to one name server that every exchange shares. Each
// question asked on it has an identifier no other question in flight on it
// has, and a reply is taken only for the question with its identifier,
// name, type and class (the socket is connected: only the server's address
// and port reach it).
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  struct Entry {
    std::weak_ptr<Exchange> exchange;
    std::size_t question = 0;
    std::size_t server = 0;
    Question asked;
  };

  Channel(asio::any_io_executor ex, asio::ip::udp::endpoint server,
          std::shared_ptr<std::atomic<std::size_t>> descriptors)
      : ex_(std::move(ex)), server_(server), descriptors_(std::move(descriptors)) {}
  ~Channel() { close(); }

  const asio::ip::udp::endpoint& server() const { return server_; }

  // Opens the socket if it is not open; false when it cannot be.
  bool open();
  void close();

  // Enters a question (its identifier chosen here): the identifier, or none
  // when every one is in flight.
  std::optional<uint16_t> enter(Entry entry, Identifiers& ids);
  void leave(uint16_t id) { table_.erase(id); }

  // Sends a query; a refusal it reports is the channel's (see refused()).
  std::error_code send(std::string_view query);

  // Reads what has come (at most a burst) now, not waiting for the turn of
  // the socket's own reader: a burst of lookups sending one after another
  // on the background thread would otherwise leave the replies to pile up
  // past what the kernel keeps for one socket.
  void drain() {
    if (socket_) read(false);
  }

  // The exchanges whose try is on this server now, told when it refuses.
  void wait_on(Exchange* exchange, std::weak_ptr<Exchange> weak) {
    waiting_.emplace(exchange, std::move(weak));
  }
  void stop_waiting(Exchange* exchange) { waiting_.erase(exchange); }

  // Exchanges using the channel (it stays while any does).
  std::size_t users = 0;

 private:
  void watch();
  // Reads up to a burst; `reader`: the socket's own reader, which keeps
  // watching.
  void read(bool reader = true);
  void dispatch(std::string_view message);
  // The server has nothing listening (port unreachable): every exchange
  // waiting on it passes it over, and the socket is made anew when next
  // needed.
  void refused();

  asio::any_io_executor ex_;
  asio::ip::udp::endpoint server_;
  std::shared_ptr<std::atomic<std::size_t>> descriptors_;
  std::unique_ptr<asio::ip::udp::socket> socket_;
  // Counts the sockets made and closed; a handler of another finds it moved.
  uint64_t generation_ = 0;
  std::unordered_map<uint16_t, Entry> table_;
  std::unordered_map<Exchange*, std::weak_ptr<Exchange>> waiting_;
};

// What the exchanges of one `Rounds` share: the sockets to the name servers,
// the TCP connections' count, the identifiers.
struct Core : std::enable_shared_from_this<Core> {
  explicit Core(asio::any_io_executor e)
      : ex(std::move(e)), descriptors(std::make_shared<std::atomic<std::size_t>>(0)) {}
  ~Core() {
    for (auto& [server, channel] : channels) channel->close();
  }

  std::shared_ptr<Channel> channel(const asio::ip::udp::endpoint& server) {
    auto& slot = channels[server];
    if (!slot) slot = std::make_shared<Channel>(ex, server, descriptors);
    return slot;
  }

  bool listed(const asio::ip::udp::endpoint& server) const {
    return !stopped && current && std::ranges::find(current->servers, server) != current->servers.end();
  }

  // An exchange is done with `channel`: closed when no exchange uses it and
  // its server is no longer listed.
  void release(const std::shared_ptr<Channel>& channel) {
    if (--channel->users > 0 || listed(channel->server())) return;
    channel->close();
    if (auto it = channels.find(channel->server()); it != channels.end() && it->second == channel)
      channels.erase(it);
  }

  // The servers now listed; the sockets of those no longer listed that no
  // exchange uses are closed.
  void list(std::shared_ptr<const ServerSet> servers) {
    if (servers == current) return;
    current = std::move(servers);
    for (auto it = channels.begin(); it != channels.end();) {
      if (it->second->users == 0 && !listed(it->first)) {
        it->second->close();
        it = channels.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A TCP connection may be opened now (true), else the exchange is told
  // when one may (Exchange::tcp_granted).
  bool take_tcp(std::weak_ptr<Exchange> exchange, uint64_t attempt) {
    if (tcp_open < kMaxTcpConnections) {
      ++tcp_open;
      return true;
    }
    tcp_queue.emplace_back(std::move(exchange), attempt);
    return false;
  }
  void give_back_tcp();

  void start(std::shared_ptr<const ServerSet> servers, std::string wire_name, std::vector<uint16_t> types,
             std::size_t first, Rounds::Wanted wanted, Rounds::Done done);
  void stop();

  asio::any_io_executor ex;
  std::shared_ptr<std::atomic<std::size_t>> descriptors;
  std::map<asio::ip::udp::endpoint, std::shared_ptr<Channel>> channels;
  std::shared_ptr<const ServerSet> current;
  std::unordered_map<Exchange*, std::weak_ptr<Exchange>> exchanges;
  std::size_t tcp_open = 0;
  std::deque<std::pair<std::weak_ptr<Exchange>, uint64_t>> tcp_queue;
  Identifiers ids;
  bool stopped = false;
};

// The questions of one name asked of the name servers in rounds: all to one
// server, then those still unanswered to the next after its wait, round
// after round as "attempts:" says; the replies of every server asked are
// taken while the exchange lasts. Runs on the background context; ends by
// `done`, once.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<Core> core, std::shared_ptr<const ServerSet> servers, std::string wire_name,
           std::vector<Question> questions, std::size_t first, Rounds::Wanted wanted, Rounds::Done done)
      : core_(std::move(core)),
        servers_(std::move(servers)),
        name_(std::move(wire_name)),
        first_(first),
        wanted_(std::move(wanted)),
        done_(std::move(done)),
        timer_(core_->ex),
        channels_(servers_->servers.size()),
        tcp_mode_(servers_->limits.use_vc) {
    for (auto& q : questions) {
      asked_.push_back(Asked{.question = std::move(q),
                             .at = std::vector<std::optional<uint16_t>>(channels_.size()),
                             .failed_at = std::vector<bool>(channels_.size())});
    }
  }

  void start() { next_try(); }
  void stop() { finish(); }

  // A reply to question `q` from server `s`, read as `kind`.
  void on_reply(std::size_t s, std::size_t q, std::string_view message, ReplyKind kind, bool over_tcp);

  // Server `channel` refused while this exchange may be waiting on it.
  void on_refused(const Channel* channel) {
    if (finished_ || !in_try_ || tcp_mode_ || channels_[current_].get() != channel) return;
    move_on();
  }

  // A TCP connection may be opened for try `attempt`: false when that try
  // is over.
  bool tcp_granted(uint64_t attempt) {
    if (finished_ || !in_try_ || attempt != try_ || !tcp_mode_) return false;
    holds_tcp_ = true;
    asio::post(core_->ex, [self = shared_from_this(), attempt] { self->tcp_connect(attempt); });
    return true;
  }

 private:
  struct Asked {
    // Its name, type and class; the identifier is the server's.
    Question question;
    // The identifier it has on each server's socket, once asked there.
    std::vector<std::optional<uint16_t>> at;
    // The question as asked on the TCP connection of the current try.
    std::optional<Question> over_tcp;
    std::optional<std::string> answer;
    // The last reply that failed it, kept for when no server answers.
    std::optional<std::string> failure;
    std::vector<bool> failed_at;
  };

  bool all_answered() const {
    return std::ranges::all_of(asked_, [](const Asked& a) { return a.answer.has_value(); });
  }

  void next_try() {
    if (finished_) return;
    leave_try();
    if (all_answered() || !wanted_()) return finish();
    const std::size_t count = servers_->servers.size();
    if (shift_ == count) {
      shift_ = 0;
      ++round_;
    }
    if (count == 0 || round_ >= static_cast<std::size_t>(std::max(servers_->limits.attempts, 1)))
      return finish();
    current_ = (first_ + shift_++) % count;
    ++try_;
    in_try_ = true;
    if (tcp_mode_) {
      tcp_try();
    } else {
      udp_try();
    }
  }

  // The try on the current server ends: it is no longer waited on, and its
  // TCP connection (and the right to one) goes.
  void leave_try() {
    in_try_ = false;
    if (auto& channel = channels_[current_ < channels_.size() ? current_ : 0]; channel)
      channel->stop_waiting(this);
    close_tcp();
  }

  // Moves to the next server now (a refusal, a failure): later, not inside
  // the handler that found it, and once per try.
  void move_on() {
    if (!in_try_ || finished_) return;
    timer_.cancel();
    leave_try();
    const uint64_t next = ++try_;
    asio::post(core_->ex, [self = shared_from_this(), next] {
      if (self->try_ == next) self->next_try();
    });
  }

  void arm_timer() {
    deadline_ =
        Clock::now() + server_wait(servers_->limits.timeout_seconds, current_, servers_->servers.size());
    wait_step(try_);
  }

  // Waits for the deadline a second at a time, asking between whether the
  // questions are still wanted.
  void wait_step(uint64_t attempt) {
    timer_.expires_at(std::min(deadline_, Clock::now() + kWantedEvery));
    timer_.async_wait([self = shared_from_this(), attempt](std::error_code ec) {
      if (ec || self->finished_ || attempt != self->try_) return;
      if (!self->wanted_()) return self->finish();
      if (Clock::now() < self->deadline_) return self->wait_step(attempt);
      self->waited_ = true;
      self->next_try();
    });
  }

  // --- UDP --------------------------------------------------------------------

  void udp_try() {
    const std::size_t s = current_;
    auto& channel = channels_[s];
    if (!channel) {
      channel = core_->channel(servers_->servers[s]);
      ++channel->users;
    }
    if (!channel->open()) return move_on();
    const uint64_t attempt = try_;
    // Replies already come (this exchange's of an earlier round among them).
    channel->drain();
    if (finished_ || attempt != try_) return;
    if (!channel->open()) return move_on();
    channel->wait_on(this, weak_from_this());
    arm_timer();
    for (std::size_t q = 0; q < asked_.size(); ++q) {
      auto& a = asked_[q];
      if (a.answer) continue;
      if (!a.at[s]) {
        Question asked = a.question;
        a.at[s] = channel->enter({.exchange = weak_from_this(), .question = q, .server = s, .asked = asked},
                                 core_->ids);
        // Every identifier in flight on this socket: not asked here.
        if (!a.at[s]) continue;
      }
      const std::error_code ec = channel->send(write_query(*a.at[s], name_, a.question.type));
      // Refused meanwhile: the channel has moved this exchange on.
      if (finished_ || attempt != try_) return;
      if (ec == asio::error::would_block || ec == asio::error::try_again ||
          ec == asio::error::no_buffer_space)
        continue;  // lost, as the network may lose it; asked again next round
      if (ec) return move_on();
    }
  }

  // --- TCP --------------------------------------------------------------------

  void tcp_try() {
    arm_timer();
    if (core_->take_tcp(weak_from_this(), try_)) {
      holds_tcp_ = true;
      tcp_connect(try_);
    }
  }

  void tcp_connect(uint64_t attempt) {
    if (finished_ || attempt != try_) return;
    const std::size_t s = current_;
    const asio::ip::tcp::endpoint server(servers_->servers[s].address(), servers_->servers[s].port());
    const int fd = platform::open_resolver_socket(server.protocol().family(), SOCK_STREAM, 0);
    if (fd < 0) return move_on();
    auto socket = std::make_unique<asio::ip::tcp::socket>(core_->ex);
    std::error_code ec;
    socket->assign(server.protocol(), fd, ec);
    if (ec) {
      (void)platform::close_resolver_socket(fd);
      return move_on();
    }
    ++*core_->descriptors;
    tcp_ = std::move(socket);
    tcp_out_.clear();
    for (auto& a : asked_) {
      a.over_tcp.reset();
      if (a.answer) continue;
      // The identifier it has on this server's datagram socket (after a
      // truncated reply), else a new one.
      Question asked = a.question;
      asked.id = a.at[s] ? *a.at[s] : core_->ids.next();
      const std::string query = write_query(asked.id, name_, asked.type);
      tcp_out_ += static_cast<char>(query.size() >> 8);
      tcp_out_ += static_cast<char>(query.size() & 0xFF);
      tcp_out_ += query;
      a.over_tcp = std::move(asked);
    }
    tcp_->async_connect(server, [self = shared_from_this(), attempt](std::error_code ec) {
      if (self->finished_ || attempt != self->try_) return;
      if (ec) return self->move_on();
      asio::async_write(*self->tcp_, asio::buffer(self->tcp_out_),
                        [self, attempt](std::error_code ec, std::size_t) {
                          if (self->finished_ || attempt != self->try_) return;
                          if (ec) return self->move_on();
                          self->read_tcp_length(attempt);
                        });
    });
  }

  // One message after another on the connection, each whole (two bytes of
  // length, then at most 65,535 bytes), until the try ends.
  void read_tcp_length(uint64_t attempt) {
    asio::async_read(*tcp_, asio::buffer(tcp_length_),
                     [self = shared_from_this(), attempt](std::error_code ec, std::size_t) {
                       if (self->finished_ || attempt != self->try_) return;
                       if (ec) return self->move_on();
                       const std::size_t length = u16(std::string_view(self->tcp_length_.data(), 2), 0);
                       self->tcp_in_.assign(length, '\0');
                       asio::async_read(*self->tcp_, asio::buffer(self->tcp_in_),
                                        [self, attempt](std::error_code ec, std::size_t) {
                                          if (self->finished_ || attempt != self->try_) return;
                                          if (ec) return self->move_on();
                                          const std::string message = std::move(self->tcp_in_);
                                          for (std::size_t q = 0; q < self->asked_.size(); ++q) {
                                            const auto& a = self->asked_[q];
                                            if (a.answer || !a.over_tcp) continue;
                                            const ReplyKind kind = read_reply(message, *a.over_tcp);
                                            if (kind == ReplyKind::Unrelated) continue;
                                            self->on_reply(self->current_, q, message, kind, true);
                                            if (self->finished_ || attempt != self->try_) return;
                                          }
                                          self->read_tcp_length(attempt);
                                        });
                     });
  }

  void close_tcp() {
    if (tcp_) {
      std::error_code ignored;
      tcp_->cancel(ignored);
      const int fd = tcp_->release(ignored);
      if (fd >= 0) (void)platform::close_resolver_socket(fd);
      // Handlers still queued hold the exchange, not the socket: it goes now.
      tcp_.reset();
      --*core_->descriptors;
    }
    if (holds_tcp_) {
      holds_tcp_ = false;
      core_->give_back_tcp();
    }
  }

  // --- the end ----------------------------------------------------------------

  // Question `q` has its answer: it leaves every socket's table.
  void take(std::size_t q, std::string_view message) {
    auto& a = asked_[q];
    a.answer.emplace(message);
    for (std::size_t s = 0; s < channels_.size(); ++s) {
      if (a.at[s] && channels_[s]) channels_[s]->leave(*a.at[s]);
    }
  }

  void finish() {
    if (finished_) return;
    timer_.cancel();
    leave_try();
    finished_ = true;
    for (std::size_t s = 0; s < channels_.size(); ++s) {
      if (!channels_[s]) continue;
      for (const auto& a : asked_) {
        if (a.at[s] && !a.answer) channels_[s]->leave(*a.at[s]);
      }
      core_->release(channels_[s]);
      channels_[s].reset();
    }
    core_->exchanges.erase(this);
    std::vector<Reply> replies;
    replies.reserve(asked_.size());
    for (auto& a : asked_) {
      Reply reply;
      if (a.answer) {
        reply.outcome = Reply::Outcome::Answered;
        reply.message = std::move(*a.answer);
      } else if (a.failure) {
        reply.outcome = Reply::Outcome::Failed;
        reply.message = std::move(*a.failure);
      } else {
        reply.outcome = waited_ ? Reply::Outcome::TimedOut : Reply::Outcome::Unreachable;
      }
      replies.push_back(std::move(reply));
    }
    auto done = std::move(done_);
    wanted_ = nullptr;
    done(std::move(replies));
  }

  std::shared_ptr<Core> core_;
  std::shared_ptr<const ServerSet> servers_;
  std::string name_;
  std::vector<Asked> asked_;
  std::size_t first_;
  Rounds::Wanted wanted_;
  Rounds::Done done_;
  asio::steady_timer timer_;
  Clock::time_point deadline_{};
  std::vector<std::shared_ptr<Channel>> channels_;
  std::unique_ptr<asio::ip::tcp::socket> tcp_;
  bool holds_tcp_ = false;
  std::string tcp_out_;
  std::array<char, 2> tcp_length_{};
  std::string tcp_in_;
  bool tcp_mode_;
  std::size_t round_ = 0;
  std::size_t shift_ = 0;
  std::size_t current_ = 0;
  // Counts the tries; a handler of an earlier one finds it moved on.
  uint64_t try_ = 0;
  bool in_try_ = false;
  bool waited_ = false;
  bool finished_ = false;
};

void Exchange::on_reply(std::size_t s, std::size_t q, std::string_view message, ReplyKind kind,
                        bool over_tcp) {
  if (finished_ || asked_[q].answer) return;
  auto& a = asked_[q];
  switch (kind) {
    case ReplyKind::Unrelated: return;
    case ReplyKind::Answer: take(q, message); break;
    case ReplyKind::ServerFailure:
      a.failure.emplace(message);
      a.failed_at[s] = true;
      break;
    case ReplyKind::Truncated:
      if (over_tcp) {
        // Nothing longer to be had: taken as it is.
        take(q, message);
      } else if (in_try_ && s == current_ && !tcp_mode_) {
        // The same server again, over TCP, for the rest of the exchange.
        tcp_mode_ = true;
        --shift_;
        move_on();
        return;
      }
      break;
  }
  if (all_answered()) return finish();
  // Every question still open has failed on the server waited on.
  if (in_try_ && s == current_ &&
      std::ranges::all_of(asked_, [s](const Asked& x) { return x.answer.has_value() || x.failed_at[s]; })) {
    move_on();
  }
}

// --- the channel ---------------------------------------------------------------

bool Channel::open() {
  if (socket_) return true;
  const int fd = platform::open_resolver_socket(server_.protocol().family(), SOCK_DGRAM, 0);
  if (fd < 0) return false;
  if (platform::connect_resolver_socket(fd, server_.data(), static_cast<socklen_t>(server_.size())) != 0) {
    (void)platform::close_resolver_socket(fd);
    return false;
  }
  auto socket = std::make_unique<asio::ip::udp::socket>(ex_);
  std::error_code ec;
  socket->assign(server_.protocol(), fd, ec);
  // Reads until there is nothing more, never waiting.
  if (!ec) socket->non_blocking(true, ec);
  // Room for the replies of many lookups at once (the kernel holds it to its
  // own limit; none is no worse).
  if (!ec) {
    std::error_code ignored;
    socket->set_option(asio::socket_base::receive_buffer_size(kReceiveBuffer), ignored);
  }
  if (ec) {
    (void)platform::close_resolver_socket(fd);
    return false;
  }
  ++*descriptors_;
  socket_ = std::move(socket);
  ++generation_;
  watch();
  return true;
}

void Channel::close() {
  if (!socket_) return;
  std::error_code ignored;
  socket_->cancel(ignored);
  const int fd = socket_->release(ignored);
  if (fd >= 0) (void)platform::close_resolver_socket(fd);
  socket_.reset();
  ++generation_;
  --*descriptors_;
}

std::optional<uint16_t> Channel::enter(Entry entry, Identifiers& ids) {
  if (table_.size() >= kIdentifiers) return std::nullopt;
  uint16_t id = ids.next();
  // Drawn again while taken; past a few draws the table is crowded, and the
  // next free one after a random start is as good.
  for (int draw = 0; table_.contains(id); ++draw) id = draw < 8 ? ids.next() : static_cast<uint16_t>(id + 1);
  entry.asked.id = id;
  table_.emplace(id, std::move(entry));
  return id;
}

std::error_code Channel::send(std::string_view query) {
  if (!open()) return asio::error::not_connected;
  std::error_code ec;
  socket_->send(asio::buffer(query.data(), query.size()), 0, ec);
  if (ec == asio::error::connection_refused) refused();
  return ec;
}

void Channel::watch() {
  socket_->async_wait(asio::socket_base::wait_read,
                      [self = shared_from_this(), generation = generation_](std::error_code ec) {
                        if (ec || generation != self->generation_ || !self->socket_) return;
                        self->read();
                      });
}

void Channel::read(bool reader) {
  const auto buffer = datagram_buffer();
  const uint64_t generation = generation_;
  for (int n = 0; n < kReadBurst; ++n) {
    std::error_code ec;
    const std::size_t size = socket_->receive(asio::buffer(buffer.data(), buffer.size()), 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (reader) watch();
      return;
    }
    if (ec) return refused();
    dispatch(std::string_view(buffer.data(), size));
    // The last exchange using it may have ended and closed it.
    if (generation != generation_ || !socket_) return;
  }
  // More may be waiting: read again after the others' turn.
  if (reader) {
    asio::post(ex_, [self = shared_from_this(), generation] {
      if (generation == self->generation_ && self->socket_) self->read();
    });
  }
}

void Channel::dispatch(std::string_view message) {
  // A stray costs a lookup of its identifier.
  if (message.size() < 12) return;
  auto it = table_.find(u16(message, 0));
  if (it == table_.end()) return;
  const ReplyKind kind = read_reply(message, it->second.asked);
  if (kind == ReplyKind::Unrelated) return;
  const std::size_t question = it->second.question;
  const std::size_t server = it->second.server;
  if (auto exchange = it->second.exchange.lock()) exchange->on_reply(server, question, message, kind, false);
}

void Channel::refused() {
  close();
  auto waiting = std::exchange(waiting_, {});
  for (auto& [raw, weak] : waiting) {
    if (auto exchange = weak.lock()) exchange->on_refused(this);
  }
}

// --- the core ------------------------------------------------------------------

void Core::give_back_tcp() {
  --tcp_open;
  while (tcp_open < kMaxTcpConnections && !tcp_queue.empty()) {
    auto [weak, attempt] = std::move(tcp_queue.front());
    tcp_queue.pop_front();
    auto exchange = weak.lock();
    if (!exchange) continue;
    ++tcp_open;
    if (!exchange->tcp_granted(attempt)) --tcp_open;
  }
}

void Core::start(std::shared_ptr<const ServerSet> servers, std::string wire_name, std::vector<uint16_t> types,
                 std::size_t first, Rounds::Wanted wanted, Rounds::Done done) {
  std::vector<Question> questions;
  for (uint16_t type : types) {
    // The question as the replies will be read against it.
    auto question = read_query(write_query(0, wire_name, type));
    if (!question) break;
    questions.push_back(std::move(*question));
  }
  if (stopped || !servers || servers->servers.empty() || questions.size() != types.size()) {
    std::vector<Reply> replies(types.size());
    done(std::move(replies));
    return;
  }
  list(servers);
  first %= servers->servers.size();
  auto exchange = std::make_shared<Exchange>(shared_from_this(), std::move(servers), std::move(wire_name),
                                             std::move(questions), first, std::move(wanted), std::move(done));
  exchanges.emplace(exchange.get(), exchange);
  exchange->start();
}

void Core::stop() {
  stopped = true;
  auto running = std::exchange(exchanges, {});
  for (auto& [raw, weak] : running) {
    if (auto exchange = weak.lock()) exchange->stop();
  }
  tcp_queue.clear();
  for (auto& [server, channel] : channels) channel->close();
  channels.clear();
}

class RoundsImpl final : public Rounds {
 public:
  explicit RoundsImpl(asio::any_io_executor ex) : core_(std::make_shared<Core>(std::move(ex))) {}
  ~RoundsImpl() override {
    asio::post(core_->ex, [core = core_] { core->stop(); });
  }

  void ask(std::shared_ptr<const ServerSet> servers, std::string wire_name, std::vector<uint16_t> types,
           std::size_t first, Wanted wanted, Done done) override {
    asio::post(core_->ex, [core = core_, servers = std::move(servers), wire_name = std::move(wire_name),
                           types = std::move(types), first, wanted = std::move(wanted),
                           done = std::move(done)]() mutable {
      core->start(std::move(servers), std::move(wire_name), std::move(types), first, std::move(wanted),
                  std::move(done));
    });
  }

  std::size_t open_descriptors() const override { return core_->descriptors->load(); }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

std::shared_ptr<Rounds> Rounds::create(asio::any_io_executor ex) {
  return std::make_shared<RoundsImpl>(std::move(ex));
}

}  // namespace va::net::dns
