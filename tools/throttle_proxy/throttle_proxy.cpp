#include "tools/throttle_proxy/throttle_proxy.hpp"

#include <asio/experimental/as_tuple.hpp>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <vector>

namespace va::throttle {
namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t max_chunk = 64u << 10;
// A pump that fell behind (a stall, a slow writer) may catch up by at most
// this much at once, so that a resumed link does not pass a burst.
constexpr auto max_credit = std::chrono::milliseconds(20);

struct Pair {
  Pair(tcp::socket c, tcp::socket t) : client(std::move(c)), target(std::move(t)) {}
  tcp::socket client;
  tcp::socket target;
  int ended = 0;
  void close() {
    std::error_code ignored;
    client.close(ignored);
    target.close(ignored);
  }
};

class ProxyImpl final : public ThrottleProxy, public std::enable_shared_from_this<ProxyImpl> {
 public:
  ProxyImpl(asio::io_context& io, ProxyOptions options)
      : io_(io), options_(std::move(options)), acceptor_(io), changed_(io), rate_(options_.rate) {
    changed_.expires_at(Clock::time_point::max());
  }

  std::expected<void, std::string> open() {
    if (!options_.target.address().is_loopback()) {
      return std::unexpected(
          fmt::format("the target {} is not a loopback address", options_.target.address().to_string()));
    }
    std::error_code ec;
    auto address = asio::ip::make_address(options_.address, ec);
    if (ec) return std::unexpected(fmt::format("invalid address {}: {}", options_.address, ec.message()));
    tcp::endpoint ep(address, options_.port);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return std::unexpected(
          fmt::format("cannot listen on {}:{}: {}", options_.address, options_.port, ec.message()));
    }
    local_ = acceptor_.local_endpoint();
    asio::co_spawn(io_, accept_loop(shared_from_this()), asio::detached);
    return {};
  }

  tcp::endpoint local_endpoint() const override { return local_; }

  void set_mode(LinkMode mode) override {
    asio::dispatch(io_, [self = shared_from_this(), mode] {
      self->mode_ = mode;
      if (mode == LinkMode::Down) self->close_all();
      self->changed_.cancel();
    });
  }

  void set_rate(std::uint64_t bytes_per_second) override {
    rate_ = bytes_per_second;
    asio::dispatch(io_, [self = shared_from_this()] { self->changed_.cancel(); });
  }

  ProxyStats stats() const override { return {up_.load(), down_.load(), accepted_.load(), open_.load()}; }

  void stop() override {
    asio::dispatch(io_, [self = shared_from_this()] {
      self->stopped_ = true;
      std::error_code ignored;
      self->acceptor_.close(ignored);
      self->close_all();
      self->changed_.cancel();
    });
  }

 private:
  void close_all() {
    for (auto& pair : pairs_) pair->close();
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<ProxyImpl> self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor_.async_accept(use_tuple);
      if (self->stopped_) co_return;
      if (ec) continue;
      ++self->accepted_;
      if (self->mode_ == LinkMode::Down) {
        std::error_code ignored;
        socket.close(ignored);
        continue;
      }
      asio::co_spawn(self->io_, connect(self, std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> connect(std::shared_ptr<ProxyImpl> self, tcp::socket client) {
    tcp::socket target(self->io_);
    auto [ec] = co_await target.async_connect(self->options_.target, use_tuple);
    if (ec || self->stopped_ || self->mode_ == LinkMode::Down) co_return;  // both sockets close here
    auto pair = std::make_shared<Pair>(std::move(client), std::move(target));
    self->pairs_.insert(pair);
    ++self->open_;
    asio::co_spawn(self->io_, pump(self, pair, true), asio::detached);
    asio::co_spawn(self->io_, pump(self, pair, false), asio::detached);
  }

  // Waits while the link is stalled; false once it is down or stopped.
  asio::awaitable<bool> wait_flowing() {
    while (mode_ == LinkMode::Stall && !stopped_) co_await changed_.async_wait(use_tuple);
    co_return mode_ == LinkMode::Flow && !stopped_;
  }

  static asio::awaitable<void> pump(std::shared_ptr<ProxyImpl> self, std::shared_ptr<Pair> pair, bool up) {
    tcp::socket& from = up ? pair->client : pair->target;
    tcp::socket& to = up ? pair->target : pair->client;
    std::vector<char> buffer(max_chunk);
    asio::steady_timer pace(self->io_);
    // When the next byte may leave: each chunk takes its share of a second.
    auto free_at = Clock::now();
    std::error_code ec;
    for (;;) {
      if (!co_await self->wait_flowing()) break;
      // Read no more than may leave soon: what waits stays in TCP's buffers,
      // so the sender sees the link's pace.
      const std::uint64_t rate = self->rate_;
      const std::size_t want = self->options_.read_size ? std::min(self->options_.read_size, max_chunk)
                               : rate                   ? std::clamp<std::size_t>(rate / 50, 512, max_chunk)
                                                        : max_chunk;
      std::size_t n = 0;
      std::tie(ec, n) = co_await from.async_read_some(asio::buffer(buffer.data(), want), use_tuple);
      if (ec) break;
      // The chunk costs its time at the rate in force when it was read: a
      // change while it waits (a stall, its turn) applies to later reads, so
      // a large chunk read at no limit does not hold this direction for its
      // size at a much lower rate.
      const std::uint64_t read_rate = self->rate_;
      const auto cost = read_rate ? std::chrono::nanoseconds(n * 1'000'000'000ull / read_rate)
                                  : std::chrono::nanoseconds(0);
      bool flowing = true;
      for (;;) {
        flowing = co_await self->wait_flowing();
        if (!flowing) break;
        const auto now = Clock::now();
        if (read_rate == 0 || self->rate_ == 0) break;
        if (free_at < now - max_credit) free_at = now - max_credit;
        if (free_at <= now) {
          free_at += cost;
          break;
        }
        pace.expires_at(free_at);
        co_await pace.async_wait(use_tuple);
      }
      if (!flowing) break;
      std::size_t m = 0;
      std::tie(ec, m) = co_await asio::async_write(to, asio::buffer(buffer.data(), n), use_tuple);
      (up ? self->up_ : self->down_) += m;
      if (ec) break;
    }
    std::error_code ignored;
    if (ec == asio::error::eof) {
      to.shutdown(tcp::socket::shutdown_send, ignored);
    } else {
      pair->close();
    }
    if (++pair->ended == 2) {
      pair->close();
      self->pairs_.erase(pair);
      --self->open_;
    }
  }

  asio::io_context& io_;
  ProxyOptions options_;
  tcp::acceptor acceptor_;
  tcp::endpoint local_;
  // Cancelled at every change of mode or rate; never expires on its own.
  asio::steady_timer changed_;
  LinkMode mode_ = LinkMode::Flow;
  bool stopped_ = false;
  std::atomic<std::uint64_t> rate_;
  std::set<std::shared_ptr<Pair>> pairs_;
  std::atomic<std::uint64_t> up_{0}, down_{0}, accepted_{0}, open_{0};
};

}  // namespace

std::expected<std::shared_ptr<ThrottleProxy>, std::string> ThrottleProxy::start(asio::io_context& io,
                                                                                ProxyOptions options) {
  auto proxy = std::make_shared<ProxyImpl>(io, std::move(options));
  if (auto opened = proxy->open(); !opened) return std::unexpected(opened.error());
  return proxy;
}

}  // namespace va::throttle
