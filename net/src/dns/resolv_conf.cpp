#include "net/src/dns/resolv_conf.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/src/dns/conf_text.hpp"
#include "platform/src/files/files.hpp"

namespace va::net::dns {

namespace {

using conf_text::for_each_line;
using conf_text::keyword_line;
using conf_text::leading_number;

constexpr int kMaxTimeoutSeconds = 30;
constexpr int kMaxAttempts = 5;
// Far beyond any resolv.conf the C library would take.
constexpr std::size_t kMaxResolvConfBytes = 1 << 20;

// One "options" text: words apart by spaces or tabs, each matched by its
// start (so "rotate" also takes "rotatex", as the C library does). A number
// is read from just after the colon across any blanks ("timeout: 3" is 3),
// as atoi reads it; the word after such a blank is then read as a word of
// its own.
void apply_options(std::string_view text, LookupLimits& limits) {
  conf_text::for_each_word(text, [&](std::string_view word, std::string_view rest) {
    if (word.starts_with("timeout:")) {
      limits.timeout_seconds = std::min(leading_number(rest.substr(8)), kMaxTimeoutSeconds);
    } else if (word.starts_with("attempts:")) {
      limits.attempts = std::min(leading_number(rest.substr(9)), kMaxAttempts);
    } else if (word.starts_with("rotate")) {
      limits.rotate = true;
    } else if (word.starts_with("use-vc")) {
      limits.use_vc = true;
    } else if (word.starts_with("no-aaaa")) {
      limits.no_aaaa = true;
    } else if (word.starts_with("no-reload")) {
      limits.no_reload = true;
    }
    // "ndots:" and "no-tld-query" belong to the search list
    // (search_list.cpp); anything else is not known.
  });
}

// A name server's address as the C library reads it: IPv4 as inet_aton
// reads it, whole; else IPv6, with an optional "%interface".
std::optional<asio::ip::address> server_address(std::string_view text) {
  const std::string owned(text);
  // inet_aton stops at any white space; the C library wants the whole text.
  if (owned.find_first_of(" \t\n\r\v\f") != std::string::npos) return std::nullopt;
  in_addr v4{};
  if (::inet_aton(owned.c_str(), &v4) != 0) {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &v4, 4);
    return asio::ip::address_v4(bytes);
  }
  std::error_code ec;
  auto v6 = asio::ip::make_address_v6(owned, ec);
  if (ec) return std::nullopt;
  return asio::ip::address(v6);
}

}  // namespace

LookupLimits lookup_limits(std::string_view resolv_conf, std::optional<std::string_view> res_options) {
  LookupLimits limits;
  for_each_line(resolv_conf, [&](std::string_view line) {
    // "options" at the very start of the line, then a space or a tab.
    if (keyword_line(line, "options")) apply_options(line.substr(7), limits);
  });
  if (res_options) apply_options(*res_options, limits);
  // The C library waits at least a second on a server and, with attempts
  // of 0, asks no server at all; a lookup here asks each server once at
  // least.
  limits.timeout_seconds = std::max(limits.timeout_seconds, 1);
  limits.attempts = std::max(limits.attempts, 1);
  return limits;
}

LookupLimits system_lookup_limits() {
  auto file = platform::read_file("/etc/resolv.conf", kMaxResolvConfBytes);
  const char* env = std::getenv("RES_OPTIONS");
  return lookup_limits(file ? std::string_view(*file) : std::string_view(),
                       env ? std::optional<std::string_view>(env) : std::nullopt);
}

std::vector<asio::ip::address> name_servers(std::string_view resolv_conf) {
  std::vector<asio::ip::address> servers;
  for_each_line(resolv_conf, [&](std::string_view line) {
    if (servers.size() >= kMaxNameServers || !keyword_line(line, "nameserver")) return;
    line.remove_prefix(10);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // Whatever follows the address on the line is no part of it.
    line = line.substr(0, line.find_first_of(" \t"));
    if (auto address = server_address(line)) servers.push_back(*address);
  });
  if (servers.empty()) servers.emplace_back(asio::ip::address_v4::loopback());
  return servers;
}

}  // namespace va::net::dns
