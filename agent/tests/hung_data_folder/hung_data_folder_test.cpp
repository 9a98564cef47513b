// The real agent, connected through a real relay to the test server, with
// its whole data folder (agent.cfg, logs, cache, ssh_known_hosts) on a disk
// whose writes hang from some moment on, as a network share whose server has
// gone: items of several kinds run, and SSH items to devices never met are
// added once the disk hangs, so that each first contact records a key whose
// write the disk holds. The items keep their cadence, each SSH run ends
// within its time-out, and SIGTERM, with events waiting that the cache
// cannot take, ends the agent at the stop's bound with the count of those
// events on its standard error.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "agent/tests/perf/timed_agent.hpp"
#include "net/tests/process/frozen_mount.hpp"
#include "net/tests/ssh/sshd.hpp"

namespace va {
namespace {

using namespace std::chrono_literals;
using test::events_of;
using test::packets_of;
using Clock = std::chrono::steady_clock;
using test::count_of;
using test::wait_for;
namespace msg = wire::msg;

constexpr int64_t kGroup = 83;
constexpr int64_t kExternal = 830, kScript = 831, kPing = 832;
constexpr int64_t kSsh[] = {833, 834};
const char* const kDevices[] = {"127.0.0.1", "127.0.0.2"};
constexpr int64_t kSshTimeout = 3;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeakCheckAtEnd = true;
#else
constexpr bool kLeakCheckAtEnd = false;
#endif

// The longest time between two values of `item` made from `since` on (by
// their time stamps), the stretch from the last one to `until` included.
std::chrono::system_clock::duration longest_gap(const std::vector<wire::Packet>& packets, int64_t item,
                                                std::chrono::system_clock::time_point since,
                                                std::chrono::system_clock::time_point until) {
  std::vector<std::chrono::system_clock::time_point> times{since};
  for (const auto* value : events_of<ValueEvent>(packets, item)) {
    const auto at =
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(value->timestamp.to_time_point());
    if (at >= since) times.push_back(at);
  }
  std::sort(times.begin(), times.end());
  times.push_back(until);
  std::chrono::system_clock::duration gap{};
  for (std::size_t i = 1; i < times.size(); ++i) gap = std::max(gap, times[i] - times[i - 1]);
  return gap;
}

// Whether process `pid` has begun to exit (its main thread a zombie) or is
// gone.
bool exiting(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// Each thread of process `pid` with its state and where it waits.
std::string threads_of(pid_t pid) {
  std::string out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream stat(task.path() / "stat"), wchan(task.path() / "wchan");
    std::string line, where;
    std::getline(stat, line);
    std::getline(wchan, where);
    out += "\n" + line.substr(0, line.find(')') + 3) + " " + where;
  }
  return out;
}

// Thaws the disk on every way out of the test, before the agent's folder
// is removed.
struct Thaw {
  std::unique_ptr<test::FrozenMount>& disk;
  ~Thaw() {
    if (disk) disk->thaw();
  }
};

wire::Packet item(int64_t id, SourceType type, Object args) {
  return {std::nullopt, msg::ScheduleItem{ItemId::item(id), type, std::move(args), {kGroup}, 1}};
}

template <typename D>
double seconds(D d) {
  return std::chrono::duration<double>(d).count();
}

TEST(HungDataFolder, SshItemsToNewDevicesHoldNeitherTheOtherItemsNorTheStop) {
  if (!std::filesystem::exists("/usr/bin/time")) GTEST_SKIP() << "no /usr/bin/time";
  if (!net::testing::Sshd::available()) GTEST_SKIP() << "needs root and the OpenSSH server";
  net::testing::Sshd sshd({kDevices[0], kDevices[1]});
  ASSERT_TRUE(sshd.start()) << sshd.log();

  std::unique_ptr<test::FrozenMount> disk;
  std::string skipped;
  test::TempDir marks;
  const auto runs = marks.path() / "external-runs";
  const auto runs_so_far = [&] {
    std::ifstream in(runs);
    return count_of(std::string(std::istreambuf_iterator<char>(in), {}), "ran\n");
  };
  test::TimedAgentOptions options{
      // A link of its own, so that the test can hold it: the events the
      // server has not acknowledged wait for the cache at the stop.
      .link_rate = 50'000'000,
      .prepare_data_dir = [&](const std::filesystem::path& data) -> std::optional<std::string> {
        auto mount = test::FrozenMount::start(data);
        if (!mount) {
          skipped = mount.error();
          return mount.error();
        }
        disk = std::move(*mount);
        return std::nullopt;
      }};
  std::vector<wire::Packet> on_session{
      {std::nullopt,
       msg::AddConfig{kGroup, Object::from_pairs({{Text("external.timeout"), Value::from_i64(2)},
                                                  {Text("lua.timeout"), Value::from_i64(5)},
                                                  {Text("ssh.timeout"), Value::from_i64(kSshTimeout)}})}},
      // Each run leaves a line outside the agent's folder: the test sees
      // from it that events were made while the link is held.
      item(kExternal, SourceType::External,
           Object::from_pairs({{Text("cmd"), Value::from_string("sh")},
                               {Text("args"), Value::from_vec({Value::from_string("-c"),
                                                               Value::from_string("echo up; echo ran >> " +
                                                                                  runs.string())})}})),
      item(kScript, SourceType::Lua,
           Object::from_pairs({{Text("script"), Value::from_string("sleep(1) return 'slept'")}})),
      item(kPing, SourceType::IcmpPing,
           Object::from_pairs({{Text("target"), Value::from_string("127.0.0.1")}})),
  };
  auto run = test::TimedAgent::start("6f1c2a9e-0000-4000-8000-000000000083", std::move(on_session), options);
  if (!run && !skipped.empty()) GTEST_SKIP() << skipped;
  ASSERT_TRUE(run) << run.error();
  auto& agent = **run;
  const Thaw thaw{disk};
  auto& server = agent.server();
  auto packets = [&] { return packets_of(server); };
  const auto values_at = [&](int64_t id) { return events_of<ValueEvent>(packets(), id).size(); };

  // The items run on a healthy disk first.
  ASSERT_TRUE(wait_for(
      [&] { return values_at(kExternal) >= 2 && values_at(kScript) >= 2 && values_at(kPing) >= 2; }, 60s))
      << agent.processes() << agent.output() << agent.logs();

  // The disk's writes hang; a second later, SSH items to two devices the
  // agent has never met.
  ASSERT_TRUE(disk->freeze());
  const auto frozen = std::chrono::system_clock::now();
  std::this_thread::sleep_for(1s);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(server.send(
        item(kSsh[i], SourceType::Ssh,
             Object::from_pairs({{Text("host"), Value::from_string(kDevices[i])},
                                 {Text("port"), Value::from_i64(sshd.port())},
                                 {Text("username"), Value::from_string(net::testing::kSshUser)},
                                 {Text("password"), Value::from_string(net::testing::kSshPassword)},
                                 {Text("command"), Value::from_string("echo up")}}))));
  }
  const auto ssh_sent = Clock::now();
  const auto ssh_events = [&](int64_t id) {
    const auto all = packets();
    return events_of<ValueEvent>(all, id).size() + events_of<ErrorEvent>(all, id).size();
  };
  ASSERT_TRUE(wait_for([&] { return ssh_events(kSsh[0]) >= 4 && ssh_events(kSsh[1]) >= 4; }, 60s))
      << agent.logs() << sshd.log();
  const auto watched = Clock::now() - ssh_sent;

  const auto received = packets();  // the events point into it
  const auto until = std::chrono::system_clock::now();
  // The link holds what the agent sends from now on: those events wait for
  // the cache at the stop.
  const pid_t proxy = agent.proxy().pid();
  ASSERT_EQ(::kill(-proxy, SIGSTOP), 0);
  const std::size_t runs_at_hold = runs_so_far();
  std::this_thread::sleep_for(2s);
  // Events wait at the stop (the server cannot acknowledge them): the
  // External item has made one since (a run's mark comes before its event,
  // so the second mark shows the first event made). On a busy machine that
  // may take longer than the pause above.
  ASSERT_TRUE(wait_for([&] { return runs_so_far() >= runs_at_hold + 2; }, 60s))
      << "the External item made no events while the link was held: " << agent.processes() << agent.output();

  // The agent's end: its threads held by the disk (the log's, the host
  // keys', the stop's cache write) keep its process, a zombie, until the
  // disk answers; the stop is over once its last record is on standard
  // error and the process has begun to exit. (Under AddressSanitizer the
  // leak check at the end stops every thread first, and waits for those the
  // disk holds: there the record alone marks the end.)
  const pid_t pid = agent.agent_pid();
  ASSERT_GT(pid, 0);
  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const bool exited = wait_for(
      [&] {
        return agent.output().find("events at the stop") != std::string::npos &&
               (kLeakCheckAtEnd || exiting(pid));
      },
      30s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
  ::kill(-proxy, SIGCONT);
  ASSERT_TRUE(exited) << "SIGTERM did not end the agent: " << agent.output() << threads_of(pid);
  const std::string output = agent.output();
  disk->thaw();
  ASSERT_TRUE(agent.terminate_within(30000ms)) << "the agent's process did not end once the disk answered";
  const auto peak = agent.stop_and_read_peak_kb();
  ASSERT_TRUE(peak) << peak.error();

  const auto external_gap = longest_gap(received, kExternal, frozen, until);
  const auto script_gap = longest_gap(received, kScript, frozen, until);
  const auto ping_gap = longest_gap(received, kPing, frozen, until);
  std::size_t ssh_values = 0, ssh_errors = 0;
  for (const int64_t id : kSsh) {
    ssh_values += events_of<ValueEvent>(received, id).size();
    ssh_errors += events_of<ErrorEvent>(received, id).size();
  }
  std::printf(
      "[ hung data folder ] since the disk hung: longest gaps external %.1f s, script %.1f s, ping %.1f s; "
      "SSH items in %.1f s: %zu values, %zu errors; SIGTERM to exit %lld ms, status %d\n",
      seconds(external_gap), seconds(script_gap), seconds(ping_gap), seconds(watched), ssh_values, ssh_errors,
      static_cast<long long>(took.count()), agent.exit_status().value_or(-1));

  // Each item runs every second (the script's every second or two: its run
  // sleeps one); the bounds leave room for a busy machine.
  EXPECT_LT(external_gap, 4s) << "the External item goes on";
  EXPECT_LT(ping_gap, 4s) << "the ping item goes on";
  EXPECT_LT(script_gap, 5s) << "the script item goes on";
  // A device met first while the disk hangs is trusted from memory: each
  // run gives the command's output, or ends within its time-out.
  for (const int64_t id : kSsh) {
    SCOPED_TRACE(id);
    for (const auto* value : events_of<ValueEvent>(received, id)) {
      EXPECT_EQ(value->value.as_str().value_or(""), "up\n");
    }
    for (const auto* error : events_of<ErrorEvent>(received, id)) {
      ADD_FAILURE() << "an SSH run failed: " << error->message.view();
    }
    EXPECT_GE(events_of<ValueEvent>(received, id).size(), 3u);
  }

  // The stop cannot cache the waiting events: it is cut at its bound (3 s
  // without progress), with status 0.
  EXPECT_EQ(agent.exit_status(), 0);
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 3000ms + 2500ms * test::kSanitizerSlowdown) << output;
  EXPECT_EQ(test::crash_line(output), "") << output;
  // The log is on the disk that hangs: the cut's count reaches standard
  // error.
  const auto count = output.find("events at the stop");
  ASSERT_NE(count, std::string::npos) << output;
  const auto line = output.rfind('\n', count) + 1;
  const std::string record = output.substr(line, output.find('\n', count) - line);
  std::printf("[ hung data folder ] on standard error: %s\n", record.c_str());
  EXPECT_NE(record.find("Failed to cache"), std::string::npos) << output;
}

}  // namespace
}  // namespace va
