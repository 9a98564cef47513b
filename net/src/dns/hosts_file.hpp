// The hosts file as the C library reads it for getaddrinfo: every line whose
// canonical name or one of whose aliases is the name (letters in any case),
// its address taken in file order, IPv4 and IPv6 alike; "#" starts a comment.
#pragma once

#include <asio/ip/address.hpp>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace va::net::dns {

// The addresses `hosts` (the file's text) lists for `name`, in file order.
// A name with a final "." matches only a line that writes it so.
std::vector<asio::ip::address> hosts_addresses(std::string_view hosts, std::string_view name);

// The system's hosts file (/etc/hosts) as it is now: a regular file only
// (never a FIFO or a device, opened without waiting), bounded in size;
// nothing when it cannot be read.
std::optional<std::string> read_hosts_file();

// The most of a hosts file read: a longer one is read up to this size (its
// last, cut line left out) and the rest is not seen.
inline constexpr std::size_t kMaxHostsFileBytes = 16u << 20;

// The same for the file at `path` (the tests' own).
std::optional<std::string> read_hosts_file(const std::filesystem::path& path);

}  // namespace va::net::dns
