// Host names to IP addresses. `resolve_host` answers a literal address
// itself and looks any other text up through the process-wide resolver, an
// asynchronous stub resolver configured from the system (/etc/resolv.conf),
// built on its first lookup and shared by every task afterwards. Names are
// always absolute there: no search-list suffix is ever tried. A resolver made
// with `search_list` (system_names.hpp's, for the callers that connect as the
// system does) tries the system's search list the way the system's own
// resolver does.
//
// The name servers are asked as the system's resolver asks them: all
// questions of a name to one server, "options timeout:" seconds on the first
// and a share of its doubling on each later one, the list asked again with
// the same questions for "attempts:" rounds (a late answer still taken while
// the lookup lasts), "rotate", "use-vc" and "no-aaaa" honoured, RES_OPTIONS
// over the file; a server that refuses (port unreachable) is passed over at
// once. The configuration, search list included, is read again when
// /etc/resolv.conf changes (looked at no more than once a second); the files
// are read off the callers' threads. Names are asked in their ASCII form (an
// internationalised name converted). Answers are kept in a cache of 32 (a
// name and a type), each no longer than the smallest TTL of its records,
// emptied when the configuration changes; the hosts file and names that do
// not exist are never kept. Lookups have no time-out of their own beyond
// that; callers run them inside their own deadline, and a cancelled lookup
// simply drops its answer.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/src/addr/address_range.hpp"

namespace va::net {

// The failure of resolve_host.
class DnsError {
 public:
  enum class Kind : uint8_t { DnsResolveError = 0, DnsNoResults, DnsReverseLookupError };

  // `source` is the resolver's own message.
  static DnsError resolve_error(std::string source) {
    return DnsError(Kind::DnsResolveError, std::move(source));
  }
  static DnsError no_results() { return DnsError(Kind::DnsNoResults, {}); }
  // Declared for reverse lookups, which nothing performs.
  static DnsError reverse_lookup_error() { return DnsError(Kind::DnsReverseLookupError, {}); }

  Kind kind() const { return kind_; }
  // The resolver's message (DnsResolveError only).
  const std::string& source() const { return source_; }

  // "DNS resolution error: <source>", "DNS: no results returned",
  // "DNS: reverse lookup error".
  std::string display() const;
  // DnsResolveError { source: "..." }, DnsNoResults, DnsReverseLookupError.
  std::string debug() const;

  friend bool operator==(const DnsError&, const DnsError&) = default;

 private:
  DnsError(Kind kind, std::string source) : kind_(kind), source_(std::move(source)) {}
  Kind kind_;
  std::string source_;
};

// The text of a resolver that cannot be built.
inline constexpr std::string_view kResolverCreateFailed = "Failed to create DNS resolver";

struct ResolverOptions {
  // Name servers as "address" or "address:port" ("[v6]:port"); empty means
  // the system's configuration.
  std::vector<std::string> servers;
  // Whether /etc/hosts is consulted before DNS (the system's choice when
  // unset).
  std::optional<bool> use_hosts_file;
  // Whether a name with fewer dots than the system's "ndots" is tried with
  // the system's search domains too, as the system's resolver does.
  bool search_list = false;
};

// An asynchronous resolver; thread-safe, lookups run concurrently. Its socket
// I/O runs on the background context of net/src/probe/once.hpp.
class Resolver {
 public:
  // Fails with kResolverCreateFailed (and the reason) when the configuration
  // cannot be read.
  static std::expected<std::shared_ptr<Resolver>, std::string> create(const ResolverOptions& options = {});
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Every address of `name` (used as given, an internationalised name in
  // its ASCII form), in the resolver's order.
  asio::awaitable<std::expected<std::vector<asio::ip::address>, DnsError>> lookup(std::string name);

  // Whether the hosts file is consulted before the name servers.
  bool reads_hosts_file() const { return reads_hosts_file_; }

  struct State;

 private:
  Resolver(std::shared_ptr<State> state, bool reads_hosts_file)
      : state_(std::move(state)), reads_hosts_file_(reads_hosts_file) {}
  std::shared_ptr<State> state_;
  bool reads_hosts_file_;
};

// The process-wide resolver, built from the system's configuration on first
// use; a failed build is reported as DnsResolveError with kResolverCreateFailed.
std::expected<std::shared_ptr<Resolver>, DnsError> shared_resolver();
// Puts `resolver` in place of the process-wide one, before its first use
// (tests point it at their own server). False when one is built already.
bool install_shared_resolver(std::shared_ptr<Resolver> resolver);

// One address for `host`: the literal itself, else the first address the
// shared resolver lists for the name made absolute (a final "." appended
// unless present; the empty text is the root name "."). A resolver that reads
// the hosts file is given the name without its final dot, since the file
// lists names without it; having no search list, it still asks the name
// servers for that absolute name only.
asio::awaitable<std::expected<asio::ip::address, DnsError>> resolve_host(std::string host);
// The same through a given resolver.
asio::awaitable<std::expected<asio::ip::address, DnsError>> resolve_host(std::shared_ptr<Resolver> resolver,
                                                                         std::string host);
// Every address for `host`, in the resolver's order, for callers that try
// each in turn: the literal alone, else the shared resolver's answer for the
// name made absolute as above. An empty answer is DnsNoResults.
asio::awaitable<std::expected<std::vector<asio::ip::address>, DnsError>> resolve_host_all(std::string host);
// The same through a given resolver.
asio::awaitable<std::expected<std::vector<asio::ip::address>, DnsError>> resolve_host_all(
    std::shared_ptr<Resolver> resolver, std::string host);

}  // namespace va::net
