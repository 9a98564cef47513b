#include "net/src/dns/resolver.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "core/src/async/oneshot.hpp"
#include "net/src/dns/message.hpp"
#include "net/src/dns/query.hpp"
#include "net/src/dns/resolv_conf.hpp"
#include "net/src/probe/once.hpp"
#include "platform/src/files/files.hpp"
#include "platform/src/net/resolver_socket.hpp"

namespace va::net {

std::string DnsError::display() const {
  switch (kind_) {
    case Kind::DnsResolveError: return "DNS resolution error: " + source_;
    case Kind::DnsNoResults: return "DNS: no results returned";
    case Kind::DnsReverseLookupError: return "DNS: reverse lookup error";
  }
  return {};
}

std::string DnsError::debug() const {
  switch (kind_) {
    case Kind::DnsResolveError: return fmt::format("DnsResolveError {{ source: \"{}\" }}", source_);
    case Kind::DnsNoResults: return "DnsNoResults";
    case Kind::DnsReverseLookupError: return "DnsReverseLookupError";
  }
  return {};
}

// --- the resolver ------------------------------------------------------------
//
// The DNS library (c-ares) reads the hosts file, applies the search list,
// writes the questions, reads the answers and sorts the addresses; it is
// never let onto the network. It is given one name server that does not
// exist, and its socket calls are made here: what it sends to that server is
// read back as questions, and the name servers of the system are asked them
// the way the system's resolver asks them (an `Exchange` below), and their
// answers handed back to the library as if that server had sent them.
//
// The system's resolver sends the questions of one name (A and AAAA) to one
// server and waits for it; then to the next; each round of the list sends
// them again with the same identifiers and takes the first answer that
// comes, so an answer that arrives late, after its round, is still taken.
// The library cannot do that (each round of its own asks anew and forgets
// the last), hence the exchange.
//
// The library is not thread-safe: every call into it holds `mutex`. It tells
// us which of its sockets to watch (sock_state_cb); each is watched with an
// asio descriptor wait on the background context, and a timer drives its
// own time-outs. Exchanges run on the background context (one thread).

namespace {

using LookupResult = std::expected<std::vector<asio::ip::address>, DnsError>;
using Clock = std::chrono::steady_clock;

constexpr const char* kResolvConfPath = "/etc/resolv.conf";
constexpr std::size_t kMaxResolvConfBytes = 1 << 20;
// The configuration is looked at again at most this often.
constexpr auto kRecheckEvery = std::chrono::seconds(1);
// The largest message a server may send (a TCP message's length is 16 bits;
// a datagram is read whole into a buffer of this size).
constexpr std::size_t kMaxMessage = 65535;
// The library's own wait on a question: beyond the longest exchange (5
// rounds of three servers, at most 30 + 20 + 40 s each), so that its
// time-out never ends a question an exchange is still asking, and a question
// lost anyhow still ends.
constexpr int kLibraryTimeoutMs = 600 * 1000;

// The server the library believes it asks. Its sockets are never connected;
// nothing else connects to port 53 of this address (the address sorting
// connects to the answers' addresses, port 0).
constexpr uint16_t kStandInPort = 53;

bool is_stand_in(const sockaddr* address, ares_socklen_t length) {
  if (address == nullptr || address->sa_family != AF_INET || length < sizeof(sockaddr_in)) return false;
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  return in->sin_addr.s_addr == htonl(INADDR_ANY) && in->sin_port == htons(kStandInPort);
}

// The name servers and limits an exchange works with.
struct Config {
  std::vector<asio::ip::udp::endpoint> servers;
  dns::LookupLimits limits;
};

struct LookupContext;

// One question the library sent, and what became of it.
struct Asked {
  dns::Question question;
  // The message as the library wrote it, sent as it is.
  std::string query;
  // The library's socket it went out on, where the reply goes back.
  int fd = -1;
  std::shared_ptr<LookupContext> context;
  // The answer, once one came.
  std::optional<std::string> answer;
  // The last "server failure" reply, kept for when no server answers.
  std::optional<std::string> failure;
  // The servers (bits by index) that failed this question.
  unsigned failed_at = 0;
};

// The wait on server `index` of `count`: the time-out on the first, a share
// of its doubling on each later one, a second at least; the same in every
// round.
std::chrono::seconds server_wait(int timeout, std::size_t index, std::size_t count) {
  long seconds = static_cast<long>(timeout) << index;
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

// The questions of one name sent to the system's name servers in rounds, as
// the system's resolver sends them: all to one server, then all still
// unanswered to the next after its wait, round after round as "attempts:"
// says; the replies of every server asked are taken while the exchange
// lasts. A server that refuses (port unreachable, a TCP connection refused
// or dropped) is passed over at once; one that fails a question (server
// failure, refused, not implemented) is passed over for it; a truncated
// reply asks the same server again over TCP, as "use-vc" asks every one.
// Runs on the background context; ends by `done`, once.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  // Whether the questions are still wanted (checked before each server).
  using Wanted = std::function<bool()>;
  // The questions with their answers; `unanswered` is the library's status
  // for those without any (time-out when a server was waited out, else
  // refused).
  using Done = std::function<void(std::vector<Asked> asked, int unanswered)>;

  Exchange(asio::any_io_executor ex, std::shared_ptr<const Config> config, std::vector<Asked> asked,
           std::size_t first, Wanted wanted, Done done)
      : ex_(ex),
        config_(std::move(config)),
        asked_(std::move(asked)),
        first_(first),
        wanted_(std::move(wanted)),
        done_(std::move(done)),
        timer_(ex),
        udp_(config_->servers.size()),
        tcp_mode_(config_->limits.use_vc) {}

  void start() {
    asio::post(ex_, [self = shared_from_this()] { self->next_try(); });
  }
  // Ends the exchange now, its questions unanswered.
  void stop() {
    asio::post(ex_, [self = shared_from_this()] { self->finish(); });
  }

 private:
  bool all_answered() const {
    return std::ranges::all_of(asked_, [](const Asked& a) { return a.answer.has_value(); });
  }

  void next_try() {
    if (finished_) return;
    if (all_answered() || !wanted_()) return finish();
    const std::size_t count = config_->servers.size();
    if (shift_ == count) {
      shift_ = 0;
      ++round_;
    }
    if (round_ >= static_cast<std::size_t>(config_->limits.attempts) || count == 0) return finish();
    current_ = (first_ + shift_++) % count;
    ++try_;
    close_tcp();
    if (tcp_mode_) {
      tcp_try();
    } else {
      udp_try();
    }
  }

  // Moves to the next server now (a refusal, a failure): later, not inside
  // the handler that found it.
  void move_on() {
    timer_.cancel();
    close_tcp();
    ++try_;
    asio::post(ex_, [self = shared_from_this()] { self->next_try(); });
  }

  void arm_timer() {
    timer_.expires_after(server_wait(config_->limits.timeout_seconds, current_, config_->servers.size()));
    timer_.async_wait([self = shared_from_this(), attempt = try_](std::error_code ec) {
      if (ec || self->finished_ || attempt != self->try_) return;
      self->waited_ = true;
      self->next_try();
    });
  }

  // --- UDP --------------------------------------------------------------------

  void udp_try() {
    const std::size_t s = current_;
    const auto& server = config_->servers[s];
    std::error_code ec;
    if (!udp_[s]) {
      const int fd = platform::open_resolver_socket(server.protocol().family(), SOCK_DGRAM, 0);
      if (fd < 0) return move_on();
      auto socket = std::make_unique<asio::ip::udp::socket>(ex_);
      socket->assign(server.protocol(), fd, ec);
      if (ec) {
        (void)platform::close_resolver_socket(fd);
        return move_on();
      }
      // Reads until there is nothing more, never waiting.
      socket->non_blocking(true, ec);
      if (!ec) socket->connect(server, ec);
      if (ec) return move_on();
      udp_[s] = std::move(socket);
      watch_udp(s);
    }
    for (const auto& a : asked_) {
      if (a.answer) continue;
      udp_[s]->send(asio::buffer(a.query), 0, ec);
      // A refusal reported by this send (to an earlier one) or any other
      // failure: the server is passed over.
      if (ec) {
        close_udp(s);
        return move_on();
      }
    }
    arm_timer();
  }

  void watch_udp(std::size_t s) {
    udp_[s]->async_wait(asio::socket_base::wait_read,
                        [self = shared_from_this(), s, socket = udp_[s].get()](std::error_code ec) {
                          if (ec || self->finished_ || self->udp_[s].get() != socket) return;
                          self->read_udp(s);
                        });
  }

  void read_udp(std::size_t s) {
    const auto buffer = datagram_buffer();
    for (;;) {
      std::error_code ec;
      const std::size_t n = udp_[s]->receive(asio::buffer(buffer.data(), buffer.size()), 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) {
        // Refused: the server has nothing listening. Passed over at once if it
        // is the one waited on; asked again (on a new socket) next round.
        close_udp(s);
        if (s == current_ && !tcp_mode_) move_on();
        return;
      }
      on_reply(s, std::string_view(buffer.data(), n), false);
      if (finished_ || !udp_[s]) return;
    }
    watch_udp(s);
  }

  void close_udp(std::size_t s) {
    if (!udp_[s]) return;
    std::error_code ignored;
    udp_[s]->close(ignored);
    udp_[s].reset();
  }

  // --- TCP --------------------------------------------------------------------

  void tcp_try() {
    const std::size_t s = current_;
    const asio::ip::tcp::endpoint server(config_->servers[s].address(), config_->servers[s].port());
    const int fd = platform::open_resolver_socket(server.protocol().family(), SOCK_STREAM, 0);
    if (fd < 0) return move_on();
    tcp_ = std::make_unique<asio::ip::tcp::socket>(ex_);
    std::error_code ec;
    tcp_->assign(server.protocol(), fd, ec);
    if (ec) {
      (void)platform::close_resolver_socket(fd);
      tcp_.reset();
      return move_on();
    }
    tcp_out_.clear();
    for (const auto& a : asked_) {
      if (a.answer) continue;
      tcp_out_ += static_cast<char>(a.query.size() >> 8);
      tcp_out_ += static_cast<char>(a.query.size() & 0xFF);
      tcp_out_ += a.query;
    }
    arm_timer();
    tcp_->async_connect(server, [self = shared_from_this(), attempt = try_](std::error_code ec) {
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

  void read_tcp_length(uint64_t attempt) {
    asio::async_read(*tcp_, asio::buffer(tcp_length_),
                     [self = shared_from_this(), attempt](std::error_code ec, std::size_t) {
                       if (self->finished_ || attempt != self->try_) return;
                       if (ec) return self->move_on();
                       const std::size_t length =
                           (std::size_t{static_cast<unsigned char>(self->tcp_length_[0])} << 8) |
                           static_cast<unsigned char>(self->tcp_length_[1]);
                       self->tcp_in_.assign(length, '\0');
                       asio::async_read(*self->tcp_, asio::buffer(self->tcp_in_),
                                        [self, attempt](std::error_code ec, std::size_t) {
                                          if (self->finished_ || attempt != self->try_) return;
                                          if (ec) return self->move_on();
                                          const std::string message = std::move(self->tcp_in_);
                                          self->on_reply(self->current_, message, true);
                                          if (!self->finished_ && attempt == self->try_)
                                            self->read_tcp_length(attempt);
                                        });
                     });
  }

  void close_tcp() {
    if (!tcp_) return;
    std::error_code ignored;
    tcp_->close(ignored);
    // Handlers still queued hold the exchange, not the socket: it goes now.
    tcp_.reset();
  }

  // --- replies ----------------------------------------------------------------

  void on_reply(std::size_t s, std::string_view message, bool over_tcp) {
    for (auto& a : asked_) {
      if (a.answer) continue;
      switch (dns::read_reply(message, a.question)) {
        case dns::ReplyKind::Unrelated: continue;
        case dns::ReplyKind::Answer: a.answer.emplace(message); break;
        case dns::ReplyKind::ServerFailure:
          a.failure.emplace(message);
          a.failed_at |= 1u << s;
          break;
        case dns::ReplyKind::Truncated:
          if (over_tcp) {
            // Nothing longer to be had: taken as it is.
            a.answer.emplace(message);
          } else if (s == current_ && !tcp_mode_) {
            // The same server again, over TCP, for the rest of the exchange.
            tcp_mode_ = true;
            --shift_;
            move_on();
            return;
          }
          break;
      }
      break;
    }
    if (all_answered()) return finish();
    // Every question still open has failed on the server waited on.
    if (s == current_ && std::ranges::all_of(asked_, [s](const Asked& a) {
          return a.answer.has_value() || (a.failed_at & (1u << s)) != 0;
        })) {
      move_on();
    }
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    close_tcp();
    for (std::size_t s = 0; s < udp_.size(); ++s) close_udp(s);
    auto done = std::move(done_);
    done(std::move(asked_), waited_ ? ARES_ETIMEOUT : ARES_ECONNREFUSED);
  }

  asio::any_io_executor ex_;
  std::shared_ptr<const Config> config_;
  std::vector<Asked> asked_;
  std::size_t first_;
  Wanted wanted_;
  Done done_;
  asio::steady_timer timer_;
  std::vector<std::unique_ptr<asio::ip::udp::socket>> udp_;
  std::unique_ptr<asio::ip::tcp::socket> tcp_;
  std::string tcp_out_;
  std::array<char, 2> tcp_length_{};
  std::string tcp_in_;
  bool tcp_mode_;
  std::size_t round_ = 0;
  std::size_t shift_ = 0;
  std::size_t current_ = 0;
  // Counts the tries; a handler of an earlier one finds it moved on.
  uint64_t try_ = 0;
  bool waited_ = false;
  bool finished_ = false;
};

// One lookup: its reply, and the status its unanswered questions stand for.
struct LookupContext {
  std::optional<async::OneShotSender<LookupResult>> reply;
  int unanswered = 0;
  // The resolver that holds it until the library calls back.
  Resolver::State* owner = nullptr;
};

struct Watch {
  explicit Watch(const asio::any_io_executor& ex, int fd) : desc(ex, fd) {}
  asio::posix::stream_descriptor desc;
  bool want_read = false;
  bool want_write = false;
  bool read_armed = false;
  bool write_armed = false;
  bool closed = false;
};

// The name servers given as "address", "address:port" or "[v6]:port".
std::expected<asio::ip::udp::endpoint, std::string> server_endpoint(std::string_view text) {
  std::string_view host = text;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::unexpected("bad name server " + std::string(text));
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return std::unexpected("bad name server " + std::string(text));
      port = text.substr(close + 2);
    }
  } else if (std::ranges::count(text, ':') == 1) {
    host = text.substr(0, text.find(':'));
    port = text.substr(text.find(':') + 1);
  }
  std::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::unexpected("bad name server " + std::string(text));
  unsigned number = 53;
  if (!port.empty()) {
    number = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || number > 65535)
        return std::unexpected("bad name server " + std::string(text));
      number = number * 10 + static_cast<unsigned>(c - '0');
    }
    if (number == 0 || number > 65535) return std::unexpected("bad name server " + std::string(text));
  }
  return asio::ip::udp::endpoint(address, static_cast<uint16_t>(number));
}

// The system's configuration now; `fixed` (when given) in place of its name
// servers.
std::shared_ptr<const Config> read_config(const std::optional<std::vector<asio::ip::udp::endpoint>>& fixed) {
  auto file = platform::read_file(kResolvConfPath, kMaxResolvConfBytes);
  const std::string_view text = file ? std::string_view(*file) : std::string_view();
  const char* env = std::getenv("RES_OPTIONS");
  auto config = std::make_shared<Config>();
  config->limits = dns::lookup_limits(text, env ? std::optional<std::string_view>(env) : std::nullopt);
  if (fixed) {
    config->servers = *fixed;
  } else {
    for (const auto& address : dns::name_servers(text)) config->servers.emplace_back(address, 53);
  }
  return config;
}

}  // namespace

struct Resolver::State : std::enable_shared_from_this<Resolver::State> {
  std::mutex mutex;
  ares_channel channel = nullptr;
  asio::any_io_executor ex;
  asio::steady_timer timer;
  std::unordered_map<int, std::shared_ptr<Watch>> watches;

  // The library's sockets to the stand-in server, and the replies waiting
  // there for it to read.
  std::unordered_set<int> stand_in_fds;
  std::unordered_map<int, std::deque<std::string>> inbox;
  // The lookup the library is working for while it is called, and the
  // questions it sent meanwhile.
  std::shared_ptr<LookupContext> current;
  std::vector<Asked> sent;
  // Lookups under way, by the pointer the library holds.
  std::unordered_map<LookupContext*, std::shared_ptr<LookupContext>> lookups;
  std::vector<std::weak_ptr<Exchange>> exchanges;

  // The configuration, read again when the file changes.
  std::optional<std::vector<asio::ip::udp::endpoint>> fixed_servers;
  std::shared_ptr<const Config> config;
  std::optional<platform::FileStamp> stamp;
  Clock::time_point checked;
  // The server each lookup starts at, under "rotate".
  std::size_t rotation = 0;

  explicit State(asio::any_io_executor e) : ex(e), timer(e) {}
  ~State() {
    for (auto& weak : exchanges) {
      if (auto exchange = weak.lock()) exchange->stop();
    }
    if (channel) ares_destroy(channel);
    for (auto& [fd, w] : watches) {
      w->closed = true;
      std::error_code ignored;
      (void)w->desc.release();
    }
  }

  // Under `mutex`, before a lookup: the configuration as the file now says,
  // looked at no more than once a second (unless "no-reload" was read).
  void refresh() {
    const auto now = Clock::now();
    if (now - checked < kRecheckEvery || config->limits.no_reload) return;
    checked = now;
    auto now_stamp = platform::file_stamp(kResolvConfPath);
    if (now_stamp == stamp) return;
    stamp = now_stamp;
    config = read_config(fixed_servers);
  }

  // Called by c-ares (under `mutex`) when its interest in a socket changes.
  static void on_sock_state(void* data, ares_socket_t fd, int readable, int writable) {
    auto* self = static_cast<State*>(data);
    auto it = self->watches.find(fd);
    if (!readable && !writable) {
      if (it != self->watches.end()) {
        it->second->closed = true;
        std::error_code ignored;
        it->second->desc.cancel(ignored);
        (void)it->second->desc.release();  // c-ares closes the socket itself
        self->watches.erase(it);
      }
      return;
    }
    if (it == self->watches.end())
      it = self->watches.emplace(fd, std::make_shared<Watch>(self->ex, fd)).first;
    it->second->want_read = readable != 0;
    it->second->want_write = writable != 0;
    self->arm(it->second, fd);
  }

  // Under `mutex`.
  void arm(const std::shared_ptr<Watch>& w, int fd) {
    std::weak_ptr<State> weak = weak_from_this();
    if (w->want_read && !w->read_armed) {
      w->read_armed = true;
      w->desc.async_wait(asio::posix::descriptor_base::wait_read, [weak, w, fd](std::error_code) {
        if (auto self = weak.lock()) self->on_ready(w, fd, true);
      });
    }
    if (w->want_write && !w->write_armed) {
      w->write_armed = true;
      w->desc.async_wait(asio::posix::descriptor_base::wait_write, [weak, w, fd](std::error_code) {
        if (auto self = weak.lock()) self->on_ready(w, fd, false);
      });
    }
  }

  void on_ready(const std::shared_ptr<Watch>& w, int fd, bool read) {
    std::lock_guard lock(mutex);
    (read ? w->read_armed : w->write_armed) = false;
    if (w->closed) return;
    ares_process_fd(channel, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
    if (!w->closed) arm(w, fd);
    settle();
  }

  // The library's socket calls (under `mutex`, as every call into it).
  static ares_socket_t open_socket(int family, int type, int protocol, void*) {
    const int fd = platform::open_resolver_socket(family, type, protocol);
    return fd < 0 ? ARES_SOCKET_BAD : fd;
  }
  static int close_socket(ares_socket_t fd, void* data) {
    auto* self = static_cast<State*>(data);
    self->stand_in_fds.erase(fd);
    self->inbox.erase(fd);
    return platform::close_resolver_socket(fd);
  }
  static int connect_socket(ares_socket_t fd, const sockaddr* address, ares_socklen_t length, void* data) {
    if (is_stand_in(address, length)) {
      static_cast<State*>(data)->stand_in_fds.insert(fd);
      return 0;
    }
    return platform::connect_resolver_socket(fd, address, length);
  }
  static ares_ssize_t receive(ares_socket_t fd, void* buffer, size_t size, int flags, sockaddr* from,
                              ares_socklen_t* from_length, void* data) {
    auto* self = static_cast<State*>(data);
    if (!self->stand_in_fds.contains(fd)) {
      return platform::receive_on_resolver_socket(fd, buffer, size, flags, from, from_length);
    }
    auto it = self->inbox.find(fd);
    if (it == self->inbox.end() || it->second.empty()) {
      errno = EAGAIN;
      return -1;
    }
    std::string reply = std::move(it->second.front());
    it->second.pop_front();
    const std::size_t n = std::min(size, reply.size());
    std::memcpy(buffer, reply.data(), n);
    if (from != nullptr && from_length != nullptr && *from_length >= sizeof(sockaddr_in)) {
      sockaddr_in stand_in{};
      stand_in.sin_family = AF_INET;
      stand_in.sin_addr.s_addr = htonl(INADDR_ANY);
      stand_in.sin_port = htons(kStandInPort);
      std::memcpy(from, &stand_in, sizeof stand_in);
      *from_length = sizeof stand_in;
    }
    return static_cast<ares_ssize_t>(n);
  }
  static ares_ssize_t send(ares_socket_t fd, const iovec* parts, int count, void* data) {
    auto* self = static_cast<State*>(data);
    if (!self->stand_in_fds.contains(fd)) return platform::send_on_resolver_socket(fd, parts, count);
    std::string message;
    for (int i = 0; i < count; ++i)
      message.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
    auto question = dns::read_query(message);
    if (!question || message.size() > kMaxMessage) {
      // Never the library's own; failing the send ends the question.
      errno = EINVAL;
      return -1;
    }
    self->sent.push_back(Asked{
        .question = std::move(*question), .query = std::move(message), .fd = fd, .context = self->current});
    return static_cast<ares_ssize_t>(self->sent.back().query.size());
  }
  static constexpr ares_socket_functions kSocketCalls = {&open_socket, &close_socket, &connect_socket,
                                                         &receive, &send};

  // Under `mutex`, after every call into the library: the questions it sent
  // go out, and the timer is set for its next time-out.
  void settle() {
    if (!sent.empty()) launch(std::exchange(sent, {}));
    rearm_timer();
  }

  // Under `mutex`: an exchange for the questions sent by one call, which are
  // those of one name of one lookup.
  void launch(std::vector<Asked> asked) {
    auto config_now = config;
    std::shared_ptr<LookupContext> context = asked.front().context;
    // Under "no-aaaa" no AAAA question is asked: each is answered at once
    // with an empty answer.
    if (config_now->limits.no_aaaa) {
      for (auto& a : asked) {
        if (a.question.type == dns::kTypeAaaa) a.answer = dns::empty_reply(a.query, dns::kRcodeNoError);
      }
    }
    std::size_t first = 0;
    if (config_now->limits.rotate && config_now->servers.size() > 1) {
      first = rotation++ % config_now->servers.size();
    }
    std::weak_ptr<State> weak = weak_from_this();
    std::weak_ptr<LookupContext> weak_context = context;
    auto wanted = [weak, weak_context, had_context = context != nullptr]() {
      auto self = weak.lock();
      if (!self) return false;
      if (!had_context) return true;
      std::lock_guard lock(self->mutex);
      auto lookup = weak_context.lock();
      return lookup && lookup->reply && !lookup->reply->is_closed();
    };
    auto done = [weak](std::vector<Asked> asked, int unanswered) {
      if (auto self = weak.lock()) self->deliver(std::move(asked), unanswered);
    };
    auto exchange = std::make_shared<Exchange>(ex, std::move(config_now), std::move(asked), first,
                                               std::move(wanted), std::move(done));
    std::erase_if(exchanges, [](const std::weak_ptr<Exchange>& e) { return e.expired(); });
    exchanges.push_back(exchange);
    exchange->start();
  }

  // On the background context: the replies of an exchange handed to the
  // library, as the stand-in server's; a question no server answered gets a
  // "server failure", which the library's callback reads as `unanswered`.
  void deliver(std::vector<Asked> asked, int unanswered) {
    std::lock_guard lock(mutex);
    std::vector<int> fds;
    std::shared_ptr<LookupContext> context = asked.empty() ? nullptr : asked.front().context;
    for (auto& a : asked) {
      std::string reply;
      if (a.answer) {
        reply = std::move(*a.answer);
      } else if (a.failure) {
        reply = std::move(*a.failure);
      } else {
        reply = dns::empty_reply(a.query, dns::kRcodeServerFailure);
        if (a.context) a.context->unanswered = unanswered;
      }
      // A socket the library has closed meanwhile wants no reply.
      if (!stand_in_fds.contains(a.fd)) continue;
      inbox[a.fd].push_back(std::move(reply));
      if (std::ranges::find(fds, a.fd) == fds.end()) fds.push_back(a.fd);
    }
    current = context;
    for (int fd : fds) ares_process_fd(channel, fd, ARES_SOCKET_BAD);
    current = nullptr;
    settle();
  }

  // Under `mutex`: wakes c-ares when its next time-out is due.
  void rearm_timer() {
    timeval tv{};
    if (!ares_timeout(channel, nullptr, &tv)) {
      timer.cancel();
      return;
    }
    timer.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    std::weak_ptr<State> weak = weak_from_this();
    timer.async_wait([weak](std::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->mutex);
      ares_process_fd(self->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      self->settle();
    });
  }

  static void on_answer(void* arg, int status, int /*timeouts*/, ares_addrinfo* info) {
    auto* context = static_cast<LookupContext*>(arg);
    // The "server failure" given for questions nobody answered stands for
    // what happened to them.
    if (status == ARES_ESERVFAIL && context->unanswered != 0) status = context->unanswered;
    LookupResult result;
    if (status != ARES_SUCCESS) {
      result = std::unexpected(DnsError::resolve_error(ares_strerror(status)));
    } else {
      std::vector<asio::ip::address> addresses;
      for (auto* node = info ? info->nodes : nullptr; node; node = node->ai_next) {
        if (node->ai_family == AF_INET && node->ai_addr) {
          const auto* sa = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
          asio::ip::address_v4::bytes_type b;
          std::memcpy(b.data(), &sa->sin_addr, 4);
          addresses.emplace_back(asio::ip::address_v4(b));
        } else if (node->ai_family == AF_INET6 && node->ai_addr) {
          const auto* sa = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
          asio::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), &sa->sin6_addr, 16);
          addresses.emplace_back(asio::ip::address_v6(b));
        }
      }
      result = std::move(addresses);
    }
    if (info) ares_freeaddrinfo(info);
    if (context->reply) (void)std::move(*context->reply).send(std::move(result));
    context->reply.reset();
    // The library is done with the pointer; the lookup may go.
    if (context->owner != nullptr) context->owner->lookups.erase(context);
  }
};

std::expected<std::shared_ptr<Resolver>, std::string> Resolver::create(const ResolverOptions& options) {
  static const int library = ares_library_init(ARES_LIB_INIT_ALL);
  if (library != ARES_SUCCESS) {
    return std::unexpected(fmt::format("{}: {}", kResolverCreateFailed, ares_strerror(library)));
  }
  auto state = std::make_shared<State>(probe::background_executor());
  if (!options.servers.empty()) {
    std::vector<asio::ip::udp::endpoint> servers;
    for (const auto& text : options.servers) {
      auto server = server_endpoint(text);
      if (!server) return std::unexpected(fmt::format("{}: {}", kResolverCreateFailed, server.error()));
      // The system's resolver asks the first three.
      if (servers.size() < dns::kMaxNameServers) servers.push_back(*server);
    }
    state->fixed_servers = std::move(servers);
  }
  state->stamp = platform::file_stamp(kResolvConfPath);
  state->config = read_config(state->fixed_servers);
  state->checked = Clock::now();
  state->rotation = std::random_device{}();

  // The library waits on its stand-in server longer than any exchange lasts
  // and asks it once: the exchanges make the rounds.
  ares_options opts{};
  int mask =
      ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NOROTATE | ARES_OPT_FLAGS;
  opts.sock_state_cb = &State::on_sock_state;
  opts.sock_state_cb_data = state.get();
  opts.timeout = kLibraryTimeoutMs;
  opts.tries = 1;
  // Truncated replies are the exchange's to ask again over TCP. The socket to
  // the stand-in server is never used on the network: it stays open rather
  // than being made again for every lookup.
  opts.flags = ARES_FLAG_IGNTC | ARES_FLAG_STAYOPEN;
  if (!options.search_list) {
    // No search list: every name is looked up as the absolute name it is.
    mask |= ARES_OPT_DOMAINS;
    opts.domains = nullptr;
    opts.ndomains = 0;
  }
  char files_then_dns[] = "fb";
  char dns_only[] = "b";
  if (options.use_hosts_file) {
    mask |= ARES_OPT_LOOKUPS;
    opts.lookups = *options.use_hosts_file ? files_then_dns : dns_only;
  }
  if (int rc = ares_init_options(&state->channel, &opts, mask); rc != ARES_SUCCESS) {
    state->channel = nullptr;
    return std::unexpected(fmt::format("{}: {}", kResolverCreateFailed, ares_strerror(rc)));
  }
  ares_set_socket_functions(state->channel, &State::kSocketCalls, state.get());
  const std::string stand_in = fmt::format("0.0.0.0:{}", kStandInPort);
  if (int rc = ares_set_servers_ports_csv(state->channel, stand_in.c_str()); rc != ARES_SUCCESS) {
    return std::unexpected(fmt::format("{}: {}", kResolverCreateFailed, ares_strerror(rc)));
  }
  return std::shared_ptr<Resolver>(new Resolver(std::move(state), options.use_hosts_file.value_or(true)));
}

Resolver::~Resolver() {
  // Pending answers are completed (ARES_EDESTRUCTION) by ares_destroy in
  // the state's destructor, once the last handler holding it is gone.
  std::lock_guard lock(state_->mutex);
  state_->timer.cancel();
}

asio::awaitable<std::expected<std::vector<asio::ip::address>, DnsError>> Resolver::lookup(std::string name) {
  // The library reads the name up to its first NUL byte: "127.0.0.1\0junk"
  // would be looked up as the address before it.
  if (name.find('\0') != std::string::npos) {
    co_return std::unexpected(DnsError::resolve_error(ares_strerror(ARES_EBADNAME)));
  }
  // Name servers and the hosts file know a name by its ASCII form.
  auto ascii = dns::ascii_name(name);
  if (!ascii) co_return std::unexpected(DnsError::resolve_error(ares_strerror(ARES_EBADNAME)));
  // The library answers the name "localhost" (in lower case alone) itself
  // when the hosts file does not list it, and loses a copy of the name each
  // time; the system's resolver asks the name servers. Names are the same in
  // any case, for the hosts file and the name servers alike.
  if (*ascii == "localhost") *ascii = "LOCALHOST";
  auto [tx, rx] = async::oneshot<LookupResult>();
  {
    std::lock_guard lock(state_->mutex);
    state_->refresh();
    auto context = std::make_shared<LookupContext>();
    context->reply.emplace(std::move(tx));
    context->owner = state_.get();
    state_->lookups.emplace(context.get(), context);
    state_->current = context;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    ares_getaddrinfo(state_->channel, ascii->c_str(), nullptr, &hints, &State::on_answer, context.get());
    state_->current = nullptr;
    state_->settle();
  }
  auto answer = co_await rx.recv();
  if (!answer) co_return std::unexpected(DnsError::resolve_error("lookup abandoned"));
  co_return std::move(*answer);
}

namespace {
probe::ProcessOnce<Resolver, DnsError>& shared_slot() {
  static auto* slot = new probe::ProcessOnce<Resolver, DnsError>();
  return *slot;
}
}  // namespace

std::expected<std::shared_ptr<Resolver>, DnsError> shared_resolver() {
  return shared_slot().get([]() -> std::expected<std::shared_ptr<Resolver>, DnsError> {
    auto built = Resolver::create();
    if (!built) return std::unexpected(DnsError::resolve_error(std::string(kResolverCreateFailed)));
    return *built;
  });
}

bool install_shared_resolver(std::shared_ptr<Resolver> resolver) {
  return shared_slot().install(std::move(resolver));
}

namespace {

// The addresses of a name (not a literal) through `resolver`; never empty.
asio::awaitable<std::expected<std::vector<asio::ip::address>, DnsError>> lookup_absolute(
    const std::shared_ptr<Resolver>& resolver, std::string host) {
  if (host.empty() || host.back() != '.') host += '.';
  // The hosts file holds names without their final dot and would not match
  // one written with it ("localhost." is not found there).
  if (resolver->reads_hosts_file() && host.size() > 1) host.pop_back();
  auto addresses = co_await resolver->lookup(std::move(host));
  if (!addresses) co_return std::unexpected(std::move(addresses.error()));
  if (addresses->empty()) co_return std::unexpected(DnsError::no_results());
  co_return std::move(*addresses);
}

}  // namespace

asio::awaitable<std::expected<asio::ip::address, DnsError>> resolve_host(std::shared_ptr<Resolver> resolver,
                                                                         std::string host) {
  if (auto literal = parse_literal_address(host)) co_return *literal;
  auto addresses = co_await lookup_absolute(resolver, std::move(host));
  if (!addresses) co_return std::unexpected(std::move(addresses.error()));
  co_return addresses->front();
}

asio::awaitable<std::expected<asio::ip::address, DnsError>> resolve_host(std::string host) {
  if (auto literal = parse_literal_address(host)) co_return *literal;
  auto resolver = shared_resolver();
  if (!resolver) co_return std::unexpected(std::move(resolver.error()));
  co_return co_await resolve_host(std::move(*resolver), std::move(host));
}

asio::awaitable<std::expected<std::vector<asio::ip::address>, DnsError>> resolve_host_all(
    std::shared_ptr<Resolver> resolver, std::string host) {
  if (auto literal = parse_literal_address(host)) co_return std::vector<asio::ip::address>{*literal};
  co_return co_await lookup_absolute(resolver, std::move(host));
}

asio::awaitable<std::expected<std::vector<asio::ip::address>, DnsError>> resolve_host_all(std::string host) {
  if (auto literal = parse_literal_address(host)) co_return std::vector<asio::ip::address>{*literal};
  auto resolver = shared_resolver();
  if (!resolver) co_return std::unexpected(std::move(resolver.error()));
  co_return co_await lookup_absolute(*resolver, std::move(host));
}

}  // namespace va::net
