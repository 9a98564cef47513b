// A slow link for tests and measurements: a TCP proxy on loopback that
// forwards each accepted connection to one loopback target at a set byte
// rate in each direction. It reads from a side only as fast as it may pass
// the bytes on, so a sender faster than the rate is held back by TCP, as on
// a slow uplink. The link can be stalled (every connection holds its bytes
// in both directions and new ones are accepted but carry nothing), resumed,
// or taken down (every connection is closed and new ones are closed at
// once). The proxy runs on one io_context driven by one thread; the calls
// below are safe from any thread.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace va::throttle {

enum class LinkMode : std::uint8_t { Flow, Stall, Down };

struct ProxyOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  // Where every connection goes; a loopback address only.
  asio::ip::tcp::endpoint target;
  // Bytes per second in each direction; 0 for no limit.
  std::uint64_t rate = 150'000;
  // Bytes taken from a side per read; 0: a fiftieth of the rate, at least
  // 512 (a slow reader reopens the sender's TCP window in small steps).
  std::size_t read_size = 0;
};

struct ProxyStats {
  std::uint64_t forwarded_up = 0;    // client -> target
  std::uint64_t forwarded_down = 0;  // target -> client
  std::uint64_t accepted = 0;        // connections accepted so far
  std::uint64_t open = 0;            // connections open now
};

class ThrottleProxy {
 public:
  static std::expected<std::shared_ptr<ThrottleProxy>, std::string> start(asio::io_context& io,
                                                                          ProxyOptions options);
  virtual ~ThrottleProxy() = default;

  virtual asio::ip::tcp::endpoint local_endpoint() const = 0;
  virtual void set_mode(LinkMode mode) = 0;
  // Applies to the bytes read from now on. Bytes already read (held by a
  // stall, or waiting their turn) keep the rate they were read at, unless
  // the new rate is no limit, which lets them go at once.
  virtual void set_rate(std::uint64_t bytes_per_second) = 0;
  virtual ProxyStats stats() const = 0;
  // Stops accepting and closes every connection.
  virtual void stop() = 0;
};

}  // namespace va::throttle
