#include "net/src/dns/resolv_conf.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/src/files/files.hpp"

namespace va::net::dns {

namespace {

constexpr int kMaxTimeoutSeconds = 30;
constexpr int kMaxAttempts = 5;
// Far beyond any resolv.conf the C library would take.
constexpr std::size_t kMaxResolvConfBytes = 1 << 20;

// The number at the start of `text` as atoi reads it (spaces, a sign,
// digits), held within [-1000, 1000] so that no value overflows.
int leading_number(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  int value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    if (value < 1000) value = value * 10 + (text[at] - '0');
  }
  if (value > 1000) value = 1000;
  return negative ? -value : value;
}

// One "options" text: words apart by spaces or tabs, each matched by its
// start (so "rotate" also takes "rotatex", as the C library does). A number
// is read from just after the colon across any blanks ("timeout: 3" is 3),
// as atoi reads it; the word after such a blank is then read as a word of
// its own.
void apply_options(std::string_view text, LookupLimits& limits) {
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    std::size_t end = at;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
    const std::string_view word = text.substr(at, end - at);
    const std::string_view rest = text.substr(at);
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
    at = end;
  }
}

// A line that starts with `keyword` followed by a space or a tab.
bool keyword_line(std::string_view line, std::string_view keyword) {
  return line.size() > keyword.size() && line.starts_with(keyword) &&
         (line[keyword.size()] == ' ' || line[keyword.size()] == '\t');
}

// The lines of `text`, each without its line feed.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    f(text.substr(0, newline));
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
  }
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
