#include "collector/src/kinds/discovery/discover.hpp"

#include <fmt/format.h>

#include <asio/this_coro.hpp>
#include <optional>

#include "core/src/async/oneshot.hpp"
#include "core/src/async/runtime.hpp"

namespace va {

std::string discovery_limit_text() {
  return fmt::format("Network discovery refused: the address ranges hold more than {} addresses",
                     kDiscoveryMaxAddresses);
}

std::vector<net::AddressRange> parse_discovery_ranges(const std::vector<StringWithVars>& ranges) {
  std::vector<net::AddressRange> parsed;
  for (const auto& text : ranges) {
    if (auto r = net::parse_address_range(text.view())) parsed.push_back(*r);
  }
  return parsed;
}

bool within_discovery_limit(const std::vector<net::AddressRange>& ranges) {
  net::AddressNumber total = 0;
  for (const auto& r : ranges) {
    const auto n = r.size();
    if (n > kDiscoveryMaxAddresses - total) return false;
    total += n;
  }
  return true;
}

namespace {

// Runs one probe and says when it has ended. A probe that ends abnormally
// drops `done` unsent, which ends the wait just the same.
asio::awaitable<void> run_probe(DiscoveryProbe probe, asio::ip::address address, MessageEmitter emitter,
                                async::OneShotSender<bool> done) {
  co_await probe(address, std::move(emitter));
  (void)std::move(done).send(true);
}

}  // namespace

asio::awaitable<void> discover_ranges(std::vector<StringWithVars> ranges, MessageEmitter emitter,
                                      DiscoveryProbe probe, DiscoveryCheck check) {
  auto parsed = parse_discovery_ranges(ranges);
  if (!within_discovery_limit(parsed)) {
    emitter.error(discovery_limit_text());
    co_return;
  }
  if (check) parsed = check(std::move(parsed), emitter);

  auto ex = co_await asio::this_coro::executor;
  std::vector<async::OneShotReceiver<bool>> pending;
  pending.reserve(kDiscoveryBatchSize);
  for (const auto& range : parsed) {
    for (const auto address : range) {
      auto [tx, rx] = async::oneshot<bool>();
      async::spawn(ex, run_probe(probe, address, emitter, std::move(tx)));
      pending.push_back(std::move(rx));
      if (pending.size() == kDiscoveryBatchSize) {
        for (auto& p : pending) (void)co_await p.recv();
        pending.clear();
      }
    }
  }
  for (auto& p : pending) (void)co_await p.recv();
  emitter.release();
}

}  // namespace va
