// System information the agent reports about the machine it runs on: the
// host name, the operating system's version text, the processor
// architecture and the network interfaces with their IP addresses. Each
// reader answers nullopt (or an empty list) when the system does not tell;
// the caller picks its own fallback text.
#pragma once

#include <asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace va::platform {

struct NetworkInterface {
  std::string name;
  // In the order the system lists them.
  std::vector<asio::ip::address> addresses;
};

std::optional<std::string> host_name();
// The distribution's name and version ("Debian GNU/Linux 12 (bookworm)")
// from os-release, else the kernel's name and release.
std::optional<std::string> os_version();
// The operating system's name alone: NAME of os-release ("Debian GNU/Linux"),
// else the kernel's name ("Linux").
std::optional<std::string> os_name();
// The operating system's own version: VERSION of os-release ("12 (bookworm)"),
// else VERSION_ID; nullopt when neither is there.
std::optional<std::string> os_release_number();
// The running kernel's release ("6.1.0-18-amd64").
std::optional<std::string> kernel_version();
// "x86_64", "aarch64", ... as the kernel names the machine.
std::optional<std::string> cpu_arch();
// Interfaces in the system's order, each once, with every address it holds.
std::vector<NetworkInterface> network_interfaces();

// True for 127.0.0.0/8 and ::1 (also an IPv4 loopback address written as an
// IPv4-mapped IPv6 address).
bool is_loopback_address(const asio::ip::address& address);

// The value of PRETTY_NAME (else NAME and VERSION_ID) in an os-release text;
// nullopt when neither is there.
std::optional<std::string> os_release_version(std::string_view text);
// One field of an os-release text, unquoted; nullopt when absent or empty.
std::optional<std::string> os_release_field(std::string_view text, std::string_view key);

}  // namespace va::platform
