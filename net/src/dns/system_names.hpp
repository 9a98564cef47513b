// Host texts read as the system's own resolver (getaddrinfo) reads them, for
// the callers that connect the way the operating system does: the HTTP client
// and the scripts' tcp.connect, tcp.connect_tls and ws.send_recv. (Every
// other caller takes `resolve_host`, whose names are absolute and whose only
// literals are the standard address texts.)
//
// In order:
// - A literal address stands for itself, and no name server is asked: IPv4 in
//   every form inet_aton reads ("127.1", "0x7f.0.0.1", "0177.0.0.1",
//   "2130706433"), the whole text and nothing more; IPv6 in its standard text
//   form, with a zone index after "%" (a number, or for a link-local address
//   an interface name). A zone index that names nothing refuses the text, and
//   a NUL byte anywhere makes it no literal. An internationalised text is read
//   in its ASCII form ("１２７.０.０.１" in fullwidth digits is 127.0.0.1).
// - Any other text is a name. The hosts file is read for it as it is written
//   ("localhost." is not "localhost" there), then the name servers are asked
//   with the search list of resolv.conf (`search`, `domain`, LOCALDOMAIN) and
//   `ndots:`; a name with a final "." is asked as it is, and only so.
// - A name that no name server may be asked for is refused without a
//   question: the empty text, an empty label ("x.net..", ".x", "a..b"), a
//   label over 63 bytes or a name over 255, a byte other than a letter, a
//   digit, "-" or "_" (spaces and brackets included), and a first "-".
//   Unlike the system's resolver, such a name is not looked for in the hosts
//   file either.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/src/dns/resolver.hpp"

namespace va::net {

// The address `text` writes out, as the system reads a literal; nothing when
// it is no literal (a zone index that names nothing included).
std::optional<asio::ip::address> parse_system_literal(std::string_view text);

// Whether a name server may be asked for `name` (its ASCII form), under the
// rules above.
bool askable_name(std::string_view name);

// The resolver of these callers: the system's configuration with its search
// list, built on first use and shared afterwards.
std::expected<std::shared_ptr<Resolver>, DnsError> system_resolver();
// Puts `resolver` in place of it before its first use (tests point it at
// their own server). False when one is built already.
bool install_system_resolver(std::shared_ptr<Resolver> resolver);

// Every address of `host`, in the resolver's order, by the rules above: the
// literal alone, else the answer for the name through `system_resolver`. A
// refused text fails as the resolver fails a misformatted name; an empty
// answer is DnsNoResults.
asio::awaitable<std::expected<std::vector<asio::ip::address>, DnsError>> resolve_system(std::string host);
// The same through a given resolver.
asio::awaitable<std::expected<std::vector<asio::ip::address>, DnsError>> resolve_system(
    std::shared_ptr<Resolver> resolver, std::string host);

}  // namespace va::net
