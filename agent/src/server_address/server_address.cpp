/*
 * Supplies the relay URL text from the environment or the build, and resolves the relay's host
 * name to its addresses, turning a resolver error into its text.
 */
#include "agent/src/server_address/server_address.hpp"

#include <cstdlib>

#include "net/src/dns/resolver.hpp"

#ifndef VA_RELAY_URL
#error "VA_RELAY_URL must be defined by the build"
#endif

namespace va::agent {

std::string relay_url_text() {
  // An empty VARAGENT_RELAY_URL counts as unset, so the built-in URL applies.
  if (const char* env = std::getenv("VARAGENT_RELAY_URL"); env && *env) return env;
  return VA_RELAY_URL;
}

asio::awaitable<std::expected<std::vector<asio::ip::address>, std::string>> resolve_relay_host(
    std::string host) {
  auto addresses = co_await net::resolve_host_all(std::move(host));
  if (!addresses) co_return std::unexpected(addresses.error().display());
  co_return std::move(*addresses);
}

}  // namespace va::agent
