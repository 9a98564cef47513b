// ICMP sweep and ping-time measurements beside fping, in one run, inside a
// private network namespace (netns-run.sh): discovery of 4,096 loopback
// addresses, and 1,000 IcmpPingTime items of 3 packets, with the same
// per-packet time-out (2 s) for both tools. Prints wall time and CPU time of
// each and the ratios.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "collector/src/kinds/icmp/run.hpp"
#include "core/src/async/runtime.hpp"
#include "core/src/async/timeout.hpp"
#include "platform/tests/support/child.hpp"

namespace va {
namespace {

using Clock = std::chrono::steady_clock;

struct Cost {
  double wall_s = 0;
  double cpu_s = 0;
  std::size_t results = 0;
};

double seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

double cpu_of(int who) {
  rusage u{};
  getrusage(who, &u);
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

Cost run_fping(std::vector<std::string> argv) {
  const double cpu0 = cpu_of(RUSAGE_CHILDREN);
  const auto t0 = Clock::now();
  test::Child fping(std::move(argv), "/dev/null");
  if (!fping.started()) return {};
  fping.wait();
  Cost c;
  c.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
  c.cpu_s = cpu_of(RUSAGE_CHILDREN) - cpu0;
  return c;
}

// Runs `count` items at once and waits for all of them to end. The receive
// loop itself waits without a limit, so that its cost is not counted as the
// probes'; `run_ours` puts one limit on the whole run instead.
asio::awaitable<std::size_t> run_items(std::vector<std::function<void(MessageEmitter)>> starts) {
  auto [tx, rx] = async::channel<SchedulerMessage>();
  std::size_t pending = starts.size();
  for (std::size_t i = 0; i < starts.size(); ++i) {
    starts[i](MessageEmitter(ItemId::item(static_cast<int64_t>(i)), std::nullopt, tx));
  }
  std::size_t results = 0;
  while (pending > 0) {
    auto m = co_await rx.recv();
    if (!m) break;
    if (std::holds_alternative<ItemDoneMessage>(m->data())) {
      --pending;
    } else if (auto e = std::move(*m).into_event()) {
      if (std::holds_alternative<NetworkDiscoveryEvent>(e->data()) ||
          std::holds_alternative<ValueEvent>(e->data())) {
        ++results;
      }
    }
  }
  co_return results;
}

Cost run_ours(async::Runtime& rt, std::vector<std::function<void(MessageEmitter)>> starts) {
  const double cpu0 = cpu_of(RUSAGE_SELF);
  const auto t0 = Clock::now();
  Cost c;
  auto results = rt.block_on(async::with_timeout(std::chrono::seconds(120), run_items(std::move(starts))));
  c.results = results.value_or(0);
  c.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
  c.cpu_s = cpu_of(RUSAGE_SELF) - cpu0;
  return c;
}

Cost median(std::vector<Cost> runs) {
  std::sort(runs.begin(), runs.end(), [](const Cost& a, const Cost& b) { return a.wall_s < b.wall_s; });
  Cost m = runs[runs.size() / 2];
  std::vector<double> cpu;
  for (auto& r : runs) cpu.push_back(r.cpu_s);
  std::sort(cpu.begin(), cpu.end());
  m.cpu_s = cpu[cpu.size() / 2];
  return m;
}

void report(const char* what, const Cost& ours, const Cost& fping) {
  std::printf(
      "%-28s ours: %7.3f s wall %7.3f s cpu (%zu results) | fping: %7.3f s wall %7.3f s cpu | ratio "
      "ours/fping: wall %.2f cpu %.2f\n",
      what, ours.wall_s, ours.cpu_s, ours.results, fping.wall_s, fping.cpu_s,
      fping.wall_s > 0 ? ours.wall_s / fping.wall_s : 0.0, fping.cpu_s > 0 ? ours.cpu_s / fping.cpu_s : 0.0);
}

}  // namespace
}  // namespace va

int main(int argc, char** argv) {
  using namespace va;
  const char* env = std::getenv("VA_NETNS");
  if (!env || std::string(env) != "1") {
    std::puts("skipped: needs root and a private network namespace (netns-run.sh)");
    return 0;
  }
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 5;
  // A second argument, "sweep" or "time", runs that half alone (to profile it).
  const std::string only = argc > 2 ? argv[2] : "";
  async::Runtime rt(2);
  VarStore store;
  store.add_group(1, Object::from_pairs({{"icmp.time.num_packets", Value::from_i64(3)},
                                         {"icmp.time.interval_ms", Value::from_i64(1000)},
                                         {"icmp.time.packet_timeout", Value::from_i64(2)}}));
  std::vector<int64_t> groups{1};
  VarScope scope(store, groups);

  // Discovery of 4,096 addresses: one packet each, 2 s per packet.
  auto sweep_args = *IcmpPing::from_args(Object::from_pairs(
      {{"discover_ip_ranges", Value::from_vec({Value::from_string("127.0.16.0-127.0.31.255")})},
       {"packets", Value::from_i64(1)},
       {"interval", Value::from_i64(0)}}));
  std::vector<Cost> ours_sweep, fping_sweep;
  for (int i = 0; i < repeats && only != "time"; ++i) {
    ours_sweep.push_back(
        run_ours(rt, {[&](MessageEmitter e) { (void)run_icmp_ping(sweep_args, scope, std::move(e)); }}));
    fping_sweep.push_back(
        run_fping({"fping", "-q", "-r", "0", "-t", "2000", "-i", "0", "-g", "127.0.16.0", "127.0.31.255"}));
  }

  // 1,000 IcmpPingTime items: 3 packets, 1,000 ms apart, 2 s per packet.
  std::vector<IcmpPingTime> items;
  std::vector<std::string> fping_args{"fping", "-q", "-r", "0", "-t", "2000",
                                      "-i",    "0",  "-c", "3", "-p", "1000"};
  for (int i = 0; i < 1000; ++i) {
    std::string target = "127.0." + std::to_string(32 + i / 250) + "." + std::to_string(1 + i % 250);
    items.push_back(*IcmpPingTime::from_args(Object::from_pairs({{"target", Value::from_string(target)}})));
    fping_args.push_back(target);
  }
  std::vector<Cost> ours_time, fping_time;
  for (int i = 0; i < repeats && only != "sweep"; ++i) {
    std::vector<std::function<void(MessageEmitter)>> starts;
    for (const auto& item : items) {
      starts.push_back([&](MessageEmitter e) { (void)run_icmp_ping_time(item, scope, std::move(e)); });
    }
    ours_time.push_back(run_ours(rt, std::move(starts)));
    fping_time.push_back(run_fping(fping_args));
  }

  std::printf("median of %d runs\n", repeats);
  if (!ours_sweep.empty()) report("discovery of 4096 addresses", median(ours_sweep), median(fping_sweep));
  if (!ours_time.empty()) report("1000 IcmpPingTime items", median(ours_time), median(fping_time));
  return 0;
}
