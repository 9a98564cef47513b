// Linux readers: gethostname, os-release with uname as the fallback, and
// getifaddrs for the interfaces.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/src/sysinfo/sysinfo.hpp"

namespace va::platform {

std::optional<std::string> host_name() {
  std::array<char, 256> buf{};
  // One byte is held back and the buffer starts zeroed, so the name stays terminated even if
  // gethostname truncates it without a NUL.
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return std::nullopt;
  std::string name(buf.data());
  if (name.empty()) return std::nullopt;
  return name;
}

namespace {

// The first os-release file there is, or "".
std::string os_release_text() {
  // /etc takes precedence. When neither file opens, the empty text makes the parsers answer
  // nullopt.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  return {};
}

}  // namespace

std::optional<std::string> os_version() {
  // The file is read again on every call. When it gives nothing, uname supplies the fallback, such
  // as "Linux 6.1.0-18-amd64".
  if (auto version = os_release_version(os_release_text())) return version;
  struct utsname u {};
  if (::uname(&u) != 0 || u.sysname[0] == '\0') return std::nullopt;
  return std::string(u.sysname) + " " + u.release;
}

std::optional<std::string> os_name() {
  if (auto name = os_release_field(os_release_text(), "NAME")) return name;
  struct utsname u {};
  if (::uname(&u) != 0 || u.sysname[0] == '\0') return std::nullopt;
  return std::string(u.sysname);
}

std::optional<std::string> os_release_number() {
  const std::string text = os_release_text();
  // VERSION is preferred, giving "12 (bookworm)" rather than "12". There is no uname fallback
  // here.
  if (auto version = os_release_field(text, "VERSION")) return version;
  return os_release_field(text, "VERSION_ID");
}

std::optional<std::string> kernel_version() {
  struct utsname u {};
  if (::uname(&u) != 0 || u.release[0] == '\0') return std::nullopt;
  return std::string(u.release);
}

std::optional<std::string> cpu_arch() {
  struct utsname u {};
  if (::uname(&u) != 0 || u.machine[0] == '\0') return std::nullopt;
  return std::string(u.machine);
}

std::vector<NetworkInterface> network_interfaces() {
  std::vector<NetworkInterface> out;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  // Finds the entry by name or appends one. An interface that appears once per address family
  // therefore ends up as one entry, in first-seen order. The returned reference is used before the
  // next append could move it.
  auto interface_named = [&out](const char* name) -> NetworkInterface& {
    for (auto& itf : out) {
      if (itf.name == name) return itf;
    }
    out.push_back(NetworkInterface{name, {}});
    return out.back();
  };
  for (auto* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    NetworkInterface& itf = interface_named(ifa->ifa_name);
    if (ifa->ifa_addr == nullptr) continue;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      asio::ip::address_v4::bytes_type bytes;
      // The address bytes are copied in network order, which is the order asio's bytes_type holds.
      std::memcpy(bytes.data(), &sin->sin_addr, bytes.size());
      itf.addresses.emplace_back(asio::ip::address_v4(bytes));
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
      // The scope id is kept, so a link-local address such as fe80::1%2 keeps its interface.
      itf.addresses.emplace_back(asio::ip::address_v6(bytes, sin6->sin6_scope_id));
    }
  }
  ::freeifaddrs(list);
  // Interfaces without any address (only a link-layer entry) say nothing here.
  std::erase_if(out, [](const NetworkInterface& itf) { return itf.addresses.empty(); });
  return out;
}

}  // namespace va::platform
