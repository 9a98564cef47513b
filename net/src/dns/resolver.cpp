#include "net/src/dns/resolver.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/time.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "core/src/async/oneshot.hpp"
#include "net/src/dns/query.hpp"
#include "net/src/dns/resolv_conf.hpp"
#include "net/src/probe/once.hpp"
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
// The c-ares channel is not thread-safe: every call into it holds `mutex`.
// c-ares tells us which sockets to watch (sock_state_cb); each is watched
// with an asio descriptor wait on the background context, and a timer drives
// c-ares's own time-outs.
//
// A server that refuses: the kernel reports the "port unreachable" of a
// connected UDP socket once, to the next call on it. On loopback the report
// is there before the library's next call: it sends a lookup's two questions
// (A and AAAA) back to back, the second send takes the report and moves only
// its own question on, and the first waited its whole time-out, since no read
// was left to report anything. The library's socket calls are made here
// instead: a refused send is kept, the socket is read at once, and that read
// reports the refusal, which moves every question of the server on.

namespace {

using LookupResult = std::expected<std::vector<asio::ip::address>, DnsError>;

// One round of the server list: the library's status and what it means.
struct Answer {
  int status = ARES_SUCCESS;
  LookupResult result;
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

}  // namespace

struct Resolver::State : std::enable_shared_from_this<Resolver::State> {
  std::mutex mutex;
  ares_channel channel = nullptr;
  asio::any_io_executor ex;
  asio::steady_timer timer;
  std::unordered_map<int, std::shared_ptr<Watch>> watches;
  // Sockets whose send was refused, to be read at once, each with the
  // number of its refusal (under `mutex`).
  std::unordered_map<int, uint64_t> refused;
  uint64_t refusals = 0;

  explicit State(asio::any_io_executor e) : ex(e), timer(e) {}
  ~State() {
    if (channel) ares_destroy(channel);
    for (auto& [fd, w] : watches) {
      w->closed = true;
      std::error_code ignored;
      (void)w->desc.release();
    }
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
    static_cast<State*>(data)->refused.erase(fd);
    return platform::close_resolver_socket(fd);
  }
  static int connect_socket(ares_socket_t fd, const sockaddr* address, ares_socklen_t length, void*) {
    return platform::connect_resolver_socket(fd, address, length);
  }
  static ares_ssize_t receive(ares_socket_t fd, void* buffer, size_t size, int flags, sockaddr* from,
                              ares_socklen_t* from_length, void* data) {
    if (static_cast<State*>(data)->refused.erase(fd) > 0) {
      errno = ECONNREFUSED;
      return -1;
    }
    return platform::receive_on_resolver_socket(fd, buffer, size, flags, from, from_length);
  }
  static ares_ssize_t send(ares_socket_t fd, const iovec* parts, int count, void* data) {
    const ares_ssize_t sent = platform::send_on_resolver_socket(fd, parts, count);
    if (sent < 0 && errno == ECONNREFUSED) {
      auto* self = static_cast<State*>(data);
      self->refused[fd] = ++self->refusals;
    }
    return sent;
  }
  static constexpr ares_socket_functions kSocketCalls = {&open_socket, &close_socket, &connect_socket,
                                                         &receive, &send};

  // Under `mutex`, after every call into the library: a socket whose send
  // was refused is read now, so that the library hears of the refusal; then
  // the timer is set for its next time-out.
  void settle() {
    while (!refused.empty()) {
      const auto [fd, refusal] = *refused.begin();
      ares_process_fd(channel, fd, ARES_SOCKET_BAD);
      // A socket the library did not read; a new socket of the same number
      // refused meanwhile keeps its own mark.
      if (auto it = refused.find(fd); it != refused.end() && it->second == refusal) refused.erase(it);
    }
    rearm_timer();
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
    auto* reply = static_cast<async::OneShotSender<Answer>*>(arg);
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
    (void)std::move(*reply).send(Answer{status, std::move(result)});
    delete reply;
  }
};

std::expected<std::shared_ptr<Resolver>, std::string> Resolver::create(const ResolverOptions& options) {
  static const int library = ares_library_init(ARES_LIB_INIT_ALL);
  if (library != ARES_SUCCESS) {
    return std::unexpected(fmt::format("{}: {}", kResolverCreateFailed, ares_strerror(library)));
  }
  auto state = std::make_shared<State>(probe::background_executor());
  // The wait on each server, the rounds and the rotation as the system's
  // resolver takes them from resolv.conf (this library reads other words
  // for them, or none). The library makes one round of the server list per
  // lookup; the rounds are made by `lookup`, since the library's own would
  // double the wait in each round where the system's keeps it.
  const auto limits = dns::system_lookup_limits();
  ares_options opts{};
  int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES |
             (limits.rotate ? ARES_OPT_ROTATE : ARES_OPT_NOROTATE);
  opts.sock_state_cb = &State::on_sock_state;
  opts.sock_state_cb_data = state.get();
  opts.timeout = limits.timeout_seconds * 1000;
  opts.tries = 1;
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
  if (!options.servers.empty()) {
    std::string csv;
    for (const auto& s : options.servers) {
      if (!csv.empty()) csv += ',';
      csv += s;
    }
    if (int rc = ares_set_servers_ports_csv(state->channel, csv.c_str()); rc != ARES_SUCCESS) {
      return std::unexpected(fmt::format("{}: {}", kResolverCreateFailed, ares_strerror(rc)));
    }
  }
  return std::shared_ptr<Resolver>(
      new Resolver(std::move(state), options.use_hosts_file.value_or(true), limits.attempts));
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
  for (int round = 1;; ++round) {
    auto [tx, rx] = async::oneshot<Answer>();
    auto* reply = new async::OneShotSender<Answer>(std::move(tx));
    {
      std::lock_guard lock(state_->mutex);
      ares_addrinfo_hints hints{};
      hints.ai_family = AF_UNSPEC;
      ares_getaddrinfo(state_->channel, ascii->c_str(), nullptr, &hints, &State::on_answer, reply);
      state_->settle();
    }
    auto answer = co_await rx.recv();
    if (!answer) co_return std::unexpected(DnsError::resolve_error("lookup abandoned"));
    // No server answered in this round: the next one asks them again.
    const bool unanswered = answer->status == ARES_ETIMEOUT || answer->status == ARES_ECONNREFUSED;
    if (!unanswered || round >= attempts_) co_return std::move(answer->result);
  }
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
