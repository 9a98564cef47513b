#include "net/src/dns/resolv_conf.hpp"

#include <algorithm>
#include <cstdlib>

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
// start (so "rotate" also takes "rotatex", as the C library does).
void apply_options(std::string_view text, LookupLimits& limits) {
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    std::size_t end = at;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
    const std::string_view word = text.substr(at, end - at);
    if (word.starts_with("timeout:")) {
      limits.timeout_seconds = std::min(leading_number(word.substr(8)), kMaxTimeoutSeconds);
    } else if (word.starts_with("attempts:")) {
      limits.attempts = std::min(leading_number(word.substr(9)), kMaxAttempts);
    } else if (word.starts_with("rotate")) {
      limits.rotate = true;
    }
    at = end;
  }
}

}  // namespace

LookupLimits lookup_limits(std::string_view resolv_conf, std::optional<std::string_view> res_options) {
  LookupLimits limits;
  while (!resolv_conf.empty()) {
    const std::size_t newline = resolv_conf.find('\n');
    std::string_view line = resolv_conf.substr(0, newline);
    resolv_conf.remove_prefix(newline == std::string_view::npos ? resolv_conf.size() : newline + 1);
    // "options" at the very start of the line, then a space or a tab.
    if (line.size() > 7 && line.starts_with("options") && (line[7] == ' ' || line[7] == '\t')) {
      apply_options(line.substr(7), limits);
    }
  }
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

}  // namespace va::net::dns
