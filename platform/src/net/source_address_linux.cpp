#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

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

// One address of an interface as the kernel lists it.
struct Listed {
  asio::ip::address address;
  uint8_t prefix_length = 0;
  uint32_t flags = 0;
};

// Every address of every interface, from one netlink dump; empty when the
// dump cannot be had.
std::vector<Listed> listed_addresses() {
  std::vector<Listed> listed;
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return listed;
  struct {
    nlmsghdr header;
    ifaddrmsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.ifa_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) <
      0) {
    ::close(fd);
    return listed;
  }
  std::vector<char> buffer(1 << 16);
  // A host with a great many addresses: the listing is bounded all the same.
  constexpr std::size_t kMaxListed = 1 << 16;
  for (bool done = false; !done && listed.size() < kMaxListed;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    auto length = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, length);
         h = NLMSG_NEXT(h, length)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) continue;
      const auto* body = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
      Listed entry{.address = {}, .prefix_length = body->ifa_prefixlen, .flags = body->ifa_flags};
      bool have = false;
      int rest = static_cast<int>(IFA_PAYLOAD(h));
      for (auto* a = IFA_RTA(body); RTA_OK(a, rest); a = RTA_NEXT(a, rest)) {
        const std::size_t size = RTA_PAYLOAD(a);
        // IPv4's own address is IFA_LOCAL (IFA_ADDRESS is the peer's on a
        // point-to-point link); IPv6 has IFA_ADDRESS alone.
        if (body->ifa_family == AF_INET && a->rta_type == IFA_LOCAL && size == 4) {
          entry.address = from_v4(*static_cast<const in_addr*>(RTA_DATA(a)));
          have = true;
        } else if (body->ifa_family == AF_INET6 && a->rta_type == IFA_ADDRESS && size == 16) {
          asio::ip::address_v6::bytes_type bytes;
          std::memcpy(bytes.data(), RTA_DATA(a), 16);
          entry.address = asio::ip::address_v6(bytes);
          have = true;
        } else if (a->rta_type == IFA_FLAGS && size == 4) {
          std::memcpy(&entry.flags, RTA_DATA(a), 4);
        }
      }
      if (have) listed.push_back(entry);
    }
  }
  ::close(fd);
  return listed;
}

// The listing, made again when older than a second: lookups in a burst
// share one, and an address that changes is seen within the second.
std::vector<Listed> recent_listing() {
  static std::mutex mutex;
  static std::vector<Listed> listing;
  static std::chrono::steady_clock::time_point made;
  static bool have = false;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex);
  if (!have || now - made >= std::chrono::seconds(1)) {
    listing = listed_addresses();
    made = now;
    have = true;
  }
  return listing;
}

// What the listing says of `source`; for an IPv4-mapped IPv6 source, what
// it says of its IPv4 address.
void describe(const std::vector<Listed>& listed, SourceAddress& source) {
  asio::ip::address wanted = source.address;
  if (wanted.is_v6() && wanted.to_v6().is_v4_mapped()) {
    wanted = asio::ip::make_address_v4(asio::ip::v4_mapped, wanted.to_v6());
  } else if (wanted.is_v6()) {
    wanted = asio::ip::address_v6(wanted.to_v6().to_bytes());  // without its zone
  }
  for (const auto& entry : listed) {
    if (entry.address != wanted) continue;
    source.prefix_length = entry.prefix_length;
    source.deprecated = (entry.flags & IFA_F_DEPRECATED) != 0;
    source.home = (entry.flags & IFA_F_HOMEADDRESS) != 0;
    return;
  }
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
  // The listing costs more than the sockets: it is made only where the
  // order may turn on it, two usable destinations or more with a source
  // beside the loopback's (whose addresses are 127.0.0.1/8 and ::1/128,
  // never deprecated).
  std::size_t usable = 0;
  bool beyond_loopback = false;
  for (auto& source : sources) {
    if (!source) continue;
    ++usable;
    const auto& a = source->address;
    const bool v4_loopback =
        a.is_v4() ? a.to_v4().is_loopback()
                  : a.to_v6().is_v4_mapped() &&
                        asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
    if (v4_loopback) {
      source->prefix_length = 8;
    } else if (a.is_v6() && a.to_v6().is_loopback()) {
      source->prefix_length = 128;
    } else {
      beyond_loopback = true;
    }
  }
  if (usable < 2 || !beyond_loopback) return sources;
  const auto listed = recent_listing();
  for (auto& source : sources) {
    if (source) describe(listed, *source);
  }
  return sources;
}

}  // namespace va::platform
