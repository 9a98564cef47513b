// Runs the SNMP client beside the reference command-line tools on the same
// private snmpd instances and prints wall time and CPU of both:
//  1. a GETBULK walk of a large table, against snmpbulkwalk with the same
//     max-repetitions;
//  2. 1,000 concurrent GETs spread over four agents, against snmpget run
//     1,000 times under `xargs -P 50`; every reply must arrive;
//  3. an SNMPv3 walk (authPriv, SHA and AES) of a table, against
//     snmpbulkwalk -v3 and snmpwalk -v3 with the same user. Ours walks by
//     GETNEXT steps, as snmpwalk does; snmpbulkwalk asks for 10 per step.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/src/async/runtime.hpp"
#include "snmp/src/client/client.hpp"
#include "snmp/src/client/v3.hpp"
#include "snmp/tests/support/snmpd.hpp"

namespace {

using namespace va;
using Clock = std::chrono::steady_clock;

// Sums user and system CPU seconds, with the microsecond parts scaled by 1e6. RUSAGE_SELF covers
// every thread of this process, the runtime's workers included. RUSAGE_CHILDREN counts only
// children that have ended and been waited for.
double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One measurement: the wall seconds and the CPU seconds taken over the same call.
struct Cost {
  double wall = 0;
  double cpu = 0;
};

// The median wall time and the median CPU time of the rounds, each on its own.
Cost median(std::vector<Cost> runs) {
  // The two columns are sorted apart, so the printed wall and CPU may come from different rounds.
  // With kRounds at 5, index 5 / 2 = 2 picks the third of five sorted values. An even count would
  // pick the upper of the two middle values.
  std::vector<double> wall, cpu;
  for (const auto& r : runs) {
    wall.push_back(r.wall);
    cpu.push_back(r.cpu);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

constexpr int kRounds = 5;

template <typename F>
Cost measure(int who, F&& f) {
  // CPU and the steady clock are read before and after f. The CPU delta therefore counts
  // everything that ran in the chosen scope during f, not only f's own work.
  const double cpu0 = cpu_seconds(who);
  const auto t0 = Clock::now();
  f();
  return {std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds(who) - cpu0};
}

// A GET counts as answered only when the call succeeds, returns at least one var-bind and the
// first has no exception. left is decremented on every path, so the main thread's wait loop ends
// even when GETs fail.
asio::awaitable<void> one_get(snmp::SnmpClient client, snmp::SnmpOptions options, std::vector<snmp::Oid> oids,
                              std::atomic<int>* ok, std::atomic<int>* left) {
  auto got = co_await client.get(options, oids);
  if (got && !got->empty() && got->front().exception == snmp::VarBindException::None) ok->fetch_add(1);
  left->fetch_sub(1);
}

}  // namespace

int main() {
  // The table helper lives in the source tree; outside ctest, find it there.
  ::setenv("VA_SOURCE_DIR", VA_BENCH_SOURCE_DIR, 0);
  // Missing tools end the bench with success, so a machine without snmpd reports no failure.
  if (!snmp::testing::snmpd_available()) {
    std::puts("bench: snmpd or the snmp tools are missing; skipped");
    return 0;
  }
  // 20,000 string rows under one column; the check after the rounds requires exactly this many
  // var-binds from both clients.
  constexpr int kRows = 20000;
  snmp::testing::TableData table;
  for (int i = 1; i <= kRows; ++i) {
    table["1.3.6.1.4.1.99999.5.1.2." + std::to_string(i)] = {"string", "row-" + std::to_string(i)};
  }
  // Sets the runtime's worker count from VA_BENCH_THREADS, or 4 when it is unset. std::stoul
  // throws on text that is not a number.
  const char* threads = std::getenv("VA_BENCH_THREADS");
  async::Runtime rt(threads ? std::stoul(threads) : 4);
  auto client = snmp::SnmpClient::create(rt.executor());
  if (!client) {
    std::printf("bench: client: %s\n", client.error().display().c_str());
    return 1;
  }
  // Each phase whose counts fall short adds one, and the exit status is 1 when any phase did.
  int failures = 0;

  {
    // Each phase starts its own agents inside a block, so they are destroyed before the next phase
    // begins.
    snmp::testing::Snmpd agent(table);
    if (!agent.ready()) {
      std::puts("bench: snmpd did not start");
      return 1;
    }
    // The same value goes to our max-bulk option and to -Cr, so both clients ask for 50
    // repetitions per GETBULK.
    const int reps = 50;
    snmp::SnmpOptions o;
    o.address = "127.0.0.1";
    o.snmp_port = agent.port();
    o.snmp_community = "public";
    o.snmp_version = snmp::SnmpVersion::V2c;
    o.snmp_max_bulk_items = reps;
    const snmp::Oid root = *snmp::parse_oid("1.3.6.1.4.1.99999.5");
    // The output is piped to wc -l, so run_capture returns a line count. std::stoul reads that as
    // the number of var-binds, one per output line.
    const std::string command =
        agent.reference("snmpbulkwalk", "-v2c -c public -On -Cr" + std::to_string(reps), "127.0.0.1") +
        " 1.3.6.1.4.1.99999.5 | wc -l";
    // Warm the agent's helper once.
    (void)snmp::testing::run_capture(command);
    std::vector<Cost> ours_runs, ref_runs;
    std::size_t ours_count = 0, ref_count = 0;
    // Ours and the reference alternate within each round, so any drift of the machine over time
    // touches both series alike.
    for (int round = 0; round < kRounds; ++round) {
      Cost ours = measure(RUSAGE_SELF, [&] {
        auto walked = rt.block_on(client->bulk_walk(o, root));
        // A failed walk counts as 0 var-binds, which the check below turns into a failure.
        ours_count = walked ? walked->size() : 0;
      });
      // RUSAGE_CHILDREN is used here because the tool's CPU is spent in child processes, not in
      // this one.
      Cost ref =
          measure(RUSAGE_CHILDREN, [&] { ref_count = std::stoul(snmp::testing::run_capture(command)); });
      ours_runs.push_back(ours);
      ref_runs.push_back(ref);
    }
    const Cost ours_m = median(ours_runs), ref_m = median(ref_runs);
    std::printf("median of %d rounds\n", kRounds);
    std::printf("bench walk: %d var-binds, max-repetitions %d\n", kRows, reps);
    std::printf("  varagent     %zu var-binds, wall %.3f s, cpu %.3f s\n", ours_count, ours_m.wall,
                ours_m.cpu);
    std::printf("  snmpbulkwalk %zu var-binds, wall %.3f s, cpu %.3f s\n", ref_count, ref_m.wall, ref_m.cpu);
    std::printf("  ratio wall %.3f, cpu %.3f\n", ours_m.wall / ref_m.wall, ours_m.cpu / ref_m.cpu);
    if (ours_count != static_cast<std::size_t>(kRows) || ref_count != static_cast<std::size_t>(kRows))
      ++failures;
  }

  {
    snmp::testing::TableData small;
    small["1.3.6.1.4.1.99999.1.1.2.1"] = {"string", "eth-1"};
    std::vector<std::unique_ptr<snmp::testing::Snmpd>> agents;
    // Four agents serve the same one-row table. The GETs go round-robin over them, so i % 4 gives
    // each agent 250 GETs.
    for (int i = 0; i < 4; ++i) agents.push_back(std::make_unique<snmp::testing::Snmpd>(small));
    for (auto& a : agents) {
      if (!a->ready()) {
        std::puts("bench: snmpd did not start");
        return 1;
      }
    }
    constexpr int kGets = 1000;
    // left starts at kGets and each one_get lowers it once, so reaching 0 means all 1,000
    // coroutines have finished.
    std::atomic<int> ok{0}, left{kGets};
    const std::vector<snmp::Oid> oids{*snmp::parse_oid("1.3.6.1.2.1.1.5.0")};
    // The measurement covers both the spawning and the wait. The waiting thread sleeps 1 ms
    // between checks, which keeps its own CPU share small.
    Cost ours = measure(RUSAGE_SELF, [&] {
      for (int i = 0; i < kGets; ++i) {
        snmp::SnmpOptions o;
        o.address = "127.0.0.1";
        o.snmp_port = agents[i % 4]->port();
        o.snmp_community = "public";
        o.snmp_version = snmp::SnmpVersion::V2c;
        // A 5 s timeout, matching the -t 5 given to snmpget.
        o.snmp_timeout = 5;
        async::spawn(rt.executor(), one_get(*client, o, oids, &ok, &left));
      }
      while (left.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    std::string list;
    // Writes one port per line, with the same 250-per-agent spread as ours. xargs puts each line
    // in place of {} for one snmpget run.
    for (int i = 0; i < kGets; ++i) list += std::to_string(agents[i % 4]->port()) + "\n";
    // The process id in the file name keeps concurrent bench runs from sharing the file.
    const std::string script = "/tmp/va-snmp-bench-ports-" + std::to_string(::getpid());
    {
      // The inner block closes the stream, which flushes the list before xargs reads it.
      std::ofstream f(script);
      f << list;
    }
    std::string ref_out;
    Cost ref = measure(RUSAGE_CHILDREN, [&] {
      // -P 50 runs up to 50 snmpget processes at once. grep -c prints how many output lines
      // contain fixture-host, which is taken as the count of answered GETs.
      ref_out = snmp::testing::run_capture(
          "xargs -P 50 -I{} env MIBS= /usr/bin/snmpget -v2c -c public -On -t 5 -r 2 127.0.0.1:{} "
          "1.3.6.1.2.1.1.5.0 < " +
          script + " | grep -c fixture-host");
    });
    std::remove(script.c_str());
    std::printf("bench gets: %d concurrent GETs over 4 agents\n", kGets);
    std::printf("  varagent            %d answered, wall %.3f s, cpu %.3f s\n", ok.load(), ours.wall,
                ours.cpu);
    // Only the first line of the grep output is printed, or 0 when there is no output.
    std::printf("  snmpget (xargs -P50) %s answered, wall %.3f s, cpu %.3f s\n",
                ref_out.empty() ? "0" : ref_out.substr(0, ref_out.find('\n')).c_str(), ref.wall, ref.cpu);
    std::printf("  ratio wall %.3f, cpu %.3f\n", ours.wall / ref.wall, ours.cpu / ref.cpu);
    // Only our answered count decides failure; the reference count is printed and nothing more.
    if (ok.load() != kGets) ++failures;
    std::printf("  lost replies: %d\n", kGets - ok.load());
  }
  {
    constexpr int kV3Rows = 2000;
    snmp::testing::TableData v3_table;
    for (int i = 1; i <= kV3Rows; ++i) {
      v3_table["1.3.6.1.4.1.99999.6.1.2." + std::to_string(i)] = {"string", "row-" + std::to_string(i)};
    }
    // One user with SHA authentication and AES privacy is given both to the agent's user
    // configuration and to the tools' flags, so all three clients use the same user.
    const snmp::testing::V3Account account{"bench", "SHA", "AES"};
    snmp::testing::Snmpd agent(v3_table, snmp::testing::v3_users_config({account}));
    if (!agent.ready()) {
      std::puts("bench: snmpd did not start");
      return 1;
    }
    snmp::SnmpOptions o;
    o.address = "127.0.0.1";
    o.snmp_port = agent.port();
    o.snmp_version = snmp::SnmpVersion::V3;
    o.snmp_auth_user = Text("bench");
    o.snmp_security_level = snmp::SecurityLevel::AuthPriv;
    o.snmp_auth_protocol = snmp::AuthProtocol::SHA1;
    o.snmp_auth_password = Text("bench-auth-pass");
    o.snmp_priv_protocol = snmp::PrivProtocol::AES;
    o.snmp_priv_password = Text("bench-priv-pass");
    const snmp::Oid root = *snmp::parse_oid("1.3.6.1.4.1.99999.6");
    const std::string flags = "-v3 -u bench " + snmp::testing::v3_tool_flags(account) + " -On";
    const std::string bulk =
        agent.reference("snmpbulkwalk", flags, "127.0.0.1") + " 1.3.6.1.4.1.99999.6 | wc -l";
    const std::string plain =
        agent.reference("snmpwalk", flags, "127.0.0.1") + " 1.3.6.1.4.1.99999.6 | wc -l";
    (void)snmp::testing::run_capture(bulk);
    std::vector<Cost> ours_runs, bulk_runs, plain_runs;
    std::size_t ours_count = 0, bulk_count = 0, plain_count = 0;
    for (int round = 0; round < kRounds; ++round) {
      Cost ours = measure(RUSAGE_SELF, [&] {
        auto walked = rt.block_on(client->bulk_walk(o, root));
        ours_count = walked ? walked->size() : 0;
      });
      Cost b = measure(RUSAGE_CHILDREN, [&] { bulk_count = std::stoul(snmp::testing::run_capture(bulk)); });
      Cost p = measure(RUSAGE_CHILDREN, [&] { plain_count = std::stoul(snmp::testing::run_capture(plain)); });
      ours_runs.push_back(ours);
      bulk_runs.push_back(b);
      plain_runs.push_back(p);
    }
    const Cost ours_m = median(ours_runs), bulk_m = median(bulk_runs), plain_m = median(plain_runs);
    std::printf("median of %d rounds\n", kRounds);
    std::printf("bench v3 walk: %d var-binds, authPriv SHA/AES\n", kV3Rows);
    std::printf("  varagent        %zu var-binds, wall %.3f s, cpu %.3f s\n", ours_count, ours_m.wall,
                ours_m.cpu);
    std::printf("  snmpbulkwalk -v3 %zu var-binds, wall %.3f s, cpu %.3f s\n", bulk_count, bulk_m.wall,
                bulk_m.cpu);
    std::printf("  snmpwalk -v3    %zu var-binds, wall %.3f s, cpu %.3f s\n", plain_count, plain_m.wall,
                plain_m.cpu);
    std::printf("  ratio to snmpbulkwalk wall %.3f, cpu %.3f; to snmpwalk wall %.3f, cpu %.3f\n",
                ours_m.wall / bulk_m.wall, ours_m.cpu / bulk_m.cpu, ours_m.wall / plain_m.wall,
                ours_m.cpu / plain_m.cpu);
    // snmpwalk's count is printed but takes no part in the check.
    if (ours_count != static_cast<std::size_t>(kV3Rows) || bulk_count != static_cast<std::size_t>(kV3Rows))
      ++failures;
  }
  // Closes the client before main returns and the runtime goes out of scope.
  client->close();
  return failures ? 1 : 0;
}
