#include "collector/src/kinds/discovery/discover.hpp"

#include <fmt/format.h>

#include <asio/this_coro.hpp>
#include <atomic>
#include <optional>

#include "core/src/async/runtime.hpp"
#include "core/src/async/waker.hpp"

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

// Counts the probes of a batch still running and wakes the loop when the
// last one ends (also when it ends abnormally: the guard lives in its frame).
struct Batch {
  explicit Batch(const asio::any_io_executor& ex) : waker(ex) {}
  std::atomic<std::size_t> running{0};
  async::Waker waker;
};

struct BatchSlot {
  std::shared_ptr<Batch> batch;
  ~BatchSlot() {
    if (batch->running.fetch_sub(1, std::memory_order_acq_rel) == 1) batch->waker.wake();
  }
};

asio::awaitable<void> run_probe(DiscoveryProbe probe, asio::ip::address address, MessageEmitter emitter,
                                std::shared_ptr<Batch> batch) {
  BatchSlot slot{std::move(batch)};
  co_await probe(address, std::move(emitter));
}

asio::awaitable<void> wait_batch(Batch& batch) {
  while (batch.running.load(std::memory_order_acquire) > 0) co_await batch.waker.wait();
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

  // A batch ends when all of its probes have ended, which is what awaiting
  // each of them in the order of starting amounts to.
  auto ex = co_await asio::this_coro::executor;
  auto batch = std::make_shared<Batch>(ex);
  std::size_t in_batch = 0;
  for (const auto& range : parsed) {
    for (const auto address : range) {
      batch->running.fetch_add(1, std::memory_order_acq_rel);
      // Posted: a probe whose first step blocks holds only itself, not the
      // batch that starts the others.
      async::spawn_posted(ex, run_probe(probe, address, emitter, batch));
      if (++in_batch == kDiscoveryBatchSize) {
        co_await wait_batch(*batch);
        in_batch = 0;
      }
    }
  }
  co_await wait_batch(*batch);
  emitter.release();
}

}  // namespace va
