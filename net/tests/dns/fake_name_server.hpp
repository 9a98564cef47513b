// A name server inside the test process, on a free loopback port, whose
// every reply the test decides: for each query (over UDP or TCP) a function
// gives the messages to send back and when. It counts what it was asked and
// the TCP connections open at once, and can send a datagram of the test's
// own to the last client from its port or from another.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace va::net::dns::test {

// A reply (or any datagram) to send, `delay` after the query came.
struct Out {
  std::string message;
  std::chrono::milliseconds delay{0};
};

// The reply to `query` with `count` A records (10.0.x.y, the x.y counting up
// from 1), the response code and flags asked. Longer than 512 bytes from 31
// records on.
inline std::string reply_with(std::string_view query, int count, uint8_t rcode = 0, bool truncated = false) {
  std::size_t end = 12;
  while (end < query.size() && query[end] != 0) end += 1 + static_cast<unsigned char>(query[end]);
  end += 5;
  std::string m(query.substr(0, std::min(end, query.size())));
  m[2] = static_cast<char>(0x81 | (truncated ? 0x02 : 0));
  m[3] = static_cast<char>(0x80 | rcode);
  m[6] = static_cast<char>(count >> 8);
  m[7] = static_cast<char>(count & 0xFF);
  for (int i = 0; i < count; ++i) {
    const int n = i + 1;
    m += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x0a\x00", 14);
    m += static_cast<char>(n >> 8);
    m += static_cast<char>(n & 0xFF);
  }
  return m;
}

class FakeServer {
 public:
  using Answer = std::function<std::vector<Out>(std::string_view query, bool over_tcp)>;

  explicit FakeServer(Answer answer, bool tcp = true) : answer_(std::move(answer)) {
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Room for the queries of thousands of lookups at once: a server that
    // drops them is not what the tests look at.
    const int room = 16 << 20;
    if (::setsockopt(udp_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
      ::setsockopt(udp_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(udp_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(udp_, reinterpret_cast<sockaddr*>(&addr), &length);
    port = ntohs(addr.sin_port);
    if (tcp) {
      tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(tcp_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(tcp_, 128) != 0) {
        ::close(tcp_);
        tcp_ = -1;
      }
    }
    ::pipe2(wake_, O_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeServer() {
    stopping_ = true;
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    for (auto& t : connections_) t.join();
    ::close(udp_);
    if (tcp_ >= 0) ::close(tcp_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  asio::ip::udp::endpoint endpoint() const { return {asio::ip::make_address("127.0.0.1"), port}; }

  // Sends `datagram` to the client that last asked (from inside the answer
  // function: the one asking), from the server's port or (`other_port`)
  // from a socket of its own.
  void send_to_client(const std::string& datagram, bool other_port = false) {
    std::lock_guard lock(mutex_);
    int fd = udp_;
    if (other_port) fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&client_),
             sizeof client_);
    if (other_port) ::close(fd);
  }

  uint16_t port = 0;
  std::atomic<int> udp_queries{0};
  std::atomic<int> tcp_queries{0};
  std::atomic<int> tcp_open{0};
  std::atomic<int> tcp_open_most{0};

 private:
  struct Pending {
    std::chrono::steady_clock::time_point at;
    sockaddr_in to;
    std::string message;
  };

  void run() {
    std::vector<char> buffer(65536);
    while (!stopping_) {
      std::vector<pollfd> fds{{udp_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (tcp_ >= 0) fds.push_back({tcp_, POLLIN, 0});
      int wait_ms = 200;
      const auto now = std::chrono::steady_clock::now();
      {
        std::lock_guard lock(mutex_);
        for (auto it = pending_.begin(); it != pending_.end();) {
          if (it->at <= now) {
            ::sendto(udp_, it->message.data(), it->message.size(), 0,
                     reinterpret_cast<const sockaddr*>(&it->to), sizeof it->to);
            it = pending_.erase(it);
          } else {
            wait_ms = std::min<int>(
                wait_ms,
                static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(it->at - now).count() +
                                 1));
            ++it;
          }
        }
      }
      ::poll(fds.data(), fds.size(), wait_ms);
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(udp_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        if (n > 0) {
          ++udp_queries;
          {
            std::lock_guard lock(mutex_);
            client_ = from;
          }
          auto outs = answer_(std::string_view(buffer.data(), static_cast<std::size_t>(n)), false);
          std::lock_guard lock(mutex_);
          for (auto& out : outs)
            pending_.push_back({std::chrono::steady_clock::now() + out.delay, from, std::move(out.message)});
        }
      }
      if (tcp_ >= 0 && (fds.back().revents & POLLIN)) {
        const int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) connections_.emplace_back([this, c] { serve_connection(c); });
      }
    }
  }

  void serve_connection(int c) {
    const int open = ++tcp_open;
    for (int most = tcp_open_most; open > most && !tcp_open_most.compare_exchange_weak(most, open);) {
    }
    auto read_exact = [&](char* out, std::size_t n) {
      std::size_t got = 0;
      while (got < n && !stopping_) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t r = ::read(c, out + got, n - got);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
      }
      return got == n;
    };
    for (;;) {
      char length[2];
      if (!read_exact(length, 2)) break;
      std::string query(static_cast<std::size_t>((static_cast<unsigned char>(length[0]) << 8) |
                                                 static_cast<unsigned char>(length[1])),
                        '\0');
      if (!read_exact(query.data(), query.size())) break;
      ++tcp_queries;
      for (auto& out : answer_(query, true)) {
        const auto until = std::chrono::steady_clock::now() + out.delay;
        while (!stopping_ && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::string framed;
        framed += static_cast<char>(out.message.size() >> 8);
        framed += static_cast<char>(out.message.size() & 0xFF);
        framed += out.message;
        (void)!::send(c, framed.data(), framed.size(), MSG_NOSIGNAL);
      }
    }
    --tcp_open;
    ::close(c);
  }

  Answer answer_;
  int udp_ = -1;
  int tcp_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::list<std::thread> connections_;
  std::mutex mutex_;
  sockaddr_in client_{};
  std::vector<Pending> pending_;
};

}  // namespace va::net::dns::test
