#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "platform/src/net/source_address.hpp"

namespace va::platform {

namespace {

class Socket {
 public:
  explicit Socket(int family) : fd_(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

asio::ip::address from_v4(const in_addr& in) {
  asio::ip::address_v4::bytes_type bytes;
  std::memcpy(bytes.data(), &in, 4);
  return asio::ip::address_v4(bytes);
}

asio::ip::address from_v6(const sockaddr_in6& in) {
  asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), &in.sin6_addr, 16);
  return asio::ip::address_v6(bytes, in.sin6_scope_id);
}

// The source towards `destination` through `fd` (a datagram socket of its
// family).
std::optional<asio::ip::address> source_through(int fd, const asio::ip::address& destination) {
  sockaddr_storage to{};
  socklen_t length = 0;
  if (destination.is_v4()) {
    auto& in = reinterpret_cast<sockaddr_in&>(to);
    in.sin_family = AF_INET;
    in.sin_port = htons(9);
    const auto bytes = destination.to_v4().to_bytes();
    std::memcpy(&in.sin_addr, bytes.data(), 4);
    length = sizeof in;
  } else {
    auto& in = reinterpret_cast<sockaddr_in6&>(to);
    in.sin6_family = AF_INET6;
    in.sin6_port = htons(9);
    const auto v6 = destination.to_v6();
    const auto bytes = v6.to_bytes();
    std::memcpy(&in.sin6_addr, bytes.data(), 16);
    in.sin6_scope_id = static_cast<uint32_t>(v6.scope_id());
    length = sizeof in;
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), length);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  sockaddr_storage from{};
  socklen_t from_length = sizeof from;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&from), &from_length) != 0) return std::nullopt;
  if (from.ss_family == AF_INET) return from_v4(reinterpret_cast<const sockaddr_in&>(from).sin_addr);
  if (from.ss_family == AF_INET6) return from_v6(reinterpret_cast<const sockaddr_in6&>(from));
  return std::nullopt;
}

int ones(const unsigned char* bytes, std::size_t size) {
  int count = 0;
  for (std::size_t i = 0; i < size; ++i) count += std::popcount(static_cast<unsigned>(bytes[i]));
  return count;
}

// The prefix length of the interface address `source`; for an IPv4-mapped
// IPv6 source, that of its IPv4 address.
uint8_t prefix_length_of(const ifaddrs* list, const asio::ip::address& source) {
  asio::ip::address wanted = source;
  if (source.is_v6() && source.to_v6().is_v4_mapped()) {
    wanted = asio::ip::make_address_v4(asio::ip::v4_mapped, source.to_v6());
  }
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (!it->ifa_addr || !it->ifa_netmask ||
        it->ifa_addr->sa_family != (wanted.is_v4() ? AF_INET : AF_INET6)) {
      continue;
    }
    if (wanted.is_v4()) {
      const auto& in = *reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      if (from_v4(in.sin_addr) != wanted) continue;
      const auto& mask = *reinterpret_cast<const sockaddr_in*>(it->ifa_netmask);
      return static_cast<uint8_t>(ones(reinterpret_cast<const unsigned char*>(&mask.sin_addr), 4));
    }
    const auto& in = *reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in.sin6_addr, 16);
    if (asio::ip::address_v6(bytes) != asio::ip::address_v6(wanted.to_v6().to_bytes())) continue;
    const auto& mask = *reinterpret_cast<const sockaddr_in6*>(it->ifa_netmask);
    return static_cast<uint8_t>(ones(reinterpret_cast<const unsigned char*>(&mask.sin6_addr), 16));
  }
  return 0;
}

}  // namespace

std::vector<std::optional<SourceAddress>> source_addresses(
    const std::vector<asio::ip::address>& destinations) {
  std::vector<std::optional<SourceAddress>> sources(destinations.size());
  for (std::size_t i = 0; i < destinations.size(); ++i) {
    // A socket of its own for each: one connected to an IPv4-mapped address
    // cannot be connected to an IPv6 one after it.
    Socket socket(destinations[i].is_v4() ? AF_INET : AF_INET6);
    if (socket.get() < 0) continue;
    if (auto address = source_through(socket.get(), destinations[i])) sources[i] = SourceAddress{*address, 0};
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return sources;
  for (auto& source : sources) {
    if (source) source->prefix_length = prefix_length_of(list, source->address);
  }
  ::freeifaddrs(list);
  return sources;
}

}  // namespace va::platform
