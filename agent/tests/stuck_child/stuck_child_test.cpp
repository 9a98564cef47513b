// The real agent, connected through a real relay to the test server, runs
// two External items whose program reads a file on a file system that never
// answers (as a network file system whose server has gone): each run ends at
// its time-out and leaves a program that its SIGKILL does not end. Beside
// them a script item emits once a run. The agent goes on (the script's
// events and the items' time-outs keep arriving, no thread is added), the
// programs are counted in a WARN record, and SIGTERM ends it with status 0
// at once, without the stop's bound, every emit the script saw accepted
// with the server or in the cache. The same holds when the program file
// itself is on that file system, so that its start never completes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "agent/src/client/event_cache.hpp"
#include "agent/tests/perf/timed_agent.hpp"
#include "net/tests/process/hung_mount.hpp"

namespace va {
namespace {

using namespace std::chrono_literals;
using test::events_of;
using test::packets_of;
using Clock = std::chrono::steady_clock;
using test::count_of;
using test::wait_for;
namespace msg = wire::msg;

constexpr int64_t kGroup = 72;
constexpr int64_t kStuck[] = {720, 721};
constexpr int64_t kScript = 722;
// What the loop may take to see the stop, and the rest for a busy machine;
// the exit itself may take longer under a sanitizer.
constexpr auto kStopLimit = 2500ms * test::kSanitizerSlowdown;

// The children of `pid` in an uninterruptible wait (state D).
int waiting_children(pid_t pid) {
  int n = 0;
  for (const auto& p : test::process_table()) n += p.parent == pid && p.state == 'D';
  return n;
}

long threads_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stol(line.substr(8));
  }
  return -1;
}

// The longest time between two events of `item` (by their time stamps),
// the last one up to now included.
std::chrono::system_clock::duration longest_gap(const std::vector<wire::Packet>& packets, int64_t item) {
  std::vector<std::chrono::system_clock::time_point> times;
  for (const auto* value : events_of<ValueEvent>(packets, item)) {
    times.push_back(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(value->timestamp.to_time_point()));
  }
  std::sort(times.begin(), times.end());
  times.push_back(std::chrono::system_clock::now());
  std::chrono::system_clock::duration gap{};
  for (std::size_t i = 1; i < times.size(); ++i) gap = std::max(gap, times[i] - times[i - 1]);
  return gap;
}

// The script that numbers its emits and writes down each one it saw
// accepted, in `accepted`.
std::string emitting_script(const std::filesystem::path& accepted, std::string_view key) {
  return fmt::format(
      "local n = (store.get_global('{}') or 0) + 1\n"
      "store.put_global('{}', n)\n"
      "if pcall(update_source_args, {{'n'}}, n) then\n"
      "  local f = io.open('{}', 'a') f:write(n, '\\n') f:close()\n"
      "end\n"
      "return n\n",
      key, key, accepted.string());
}

TEST(StuckChild, ProgramsThatCannotDieHoldNeitherTheItemsNorTheStop) {
  if (!std::filesystem::exists("/usr/bin/time")) GTEST_SKIP() << "no /usr/bin/time";
  test::TempDir dir;
  auto mount = test::HungMount::start(dir.path() / "mnt");
  if (!mount) GTEST_SKIP() << mount.error();
  const auto accepted_file = dir.path() / "accepted.txt";

  const std::string script = emitting_script(accepted_file, "stuck-child");
  std::vector<wire::Packet> on_session{
      {std::nullopt,
       msg::AddConfig{kGroup, Object::from_pairs({{Text("external.timeout"), Value::from_i64(2)},
                                                  {Text("lua.timeout"), Value::from_i64(10)}})}}};
  for (const int64_t item : kStuck) {
    on_session.push_back(
        {std::nullopt,
         msg::ScheduleItem{
             ItemId::item(item),
             SourceType::External,
             Object::from_pairs(
                 {{Text("cmd"), Value::from_string("/bin/cat")},
                  {Text("args"), Value::from_vec({Value::from_string(
                                     ((*mount)->path() / fmt::format("file-{}", item)).string())})}}),
             {kGroup},
             1}});
  }
  on_session.push_back(
      {std::nullopt, msg::ScheduleItem{ItemId::item(kScript),
                                       SourceType::Lua,
                                       Object::from_pairs({{Text("script"), Value::from_string(script)}}),
                                       {kGroup},
                                       1}});
  auto run = test::TimedAgent::start("6f1c2a9e-0000-4000-8000-000000000072", std::move(on_session));
  ASSERT_TRUE(run) << run.error();
  auto& agent = **run;
  auto& server = agent.server();
  auto packets = [&] { return packets_of(server); };

  // Both items' first programs are stuck once the file system holds their
  // requests and their time-outs have come.
  ASSERT_TRUE(wait_for([&] { return (*mount)->held() >= 2; }, 60s)) << agent.processes() << agent.output();
  const pid_t pid = agent.agent_pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_for([&] { return count_of(agent.logs(), "did not end when killed") >= 1; }, 60s))
      << agent.logs();
  const long threads_first = threads_of(pid);
  const std::size_t script_values_first = events_of<ValueEvent>(packets(), kScript).size();
  const auto first_stuck = Clock::now();

  // More runs, more programs that cannot die: the items go on meanwhile.
  ASSERT_TRUE(wait_for(
      [&] {
        const auto all = packets();
        for (const int64_t item : kStuck) {
          if (events_of<ErrorEvent>(all, item).size() < 4) return false;
        }
        return true;
      },
      60s))
      << agent.logs();
  const auto window = Clock::now() - first_stuck;
  const std::size_t script_values = events_of<ValueEvent>(packets(), kScript).size() - script_values_first;
  const long threads_last = threads_of(pid);
  const int stuck = waiting_children(pid);
  const auto received = packets();  // the events point into it
  // The longest the script item went without a value, up to now.
  const auto gap = longest_gap(received, kScript);
  const auto sent = Clock::now();
  const auto peak = agent.stop_and_read_peak_kb();
  const auto took = Clock::now() - sent;
  ASSERT_TRUE(peak) << peak.error();
  const std::string log = agent.logs();
  std::printf(
      "[ stuck child ] %d programs of the agent in an uninterruptible wait; in %.1f s: %zu script values "
      "(longest "
      "gap %.1f s), agent threads %ld -> %ld; SIGTERM to exit %.0f ms, peak %lld kB\n",
      stuck, std::chrono::duration<double>(window).count(), script_values,
      std::chrono::duration<double>(gap).count(), threads_first, threads_last,
      std::chrono::duration<double, std::milli>(took).count(), *peak);

  EXPECT_GE(stuck, 4) << "each run left a program that cannot die";
  // The script item runs every other tick of the scheduler or so.
  EXPECT_GE(script_values, 3u) << "the script item goes on";
  EXPECT_LT(gap, 4500ms) << "the script item goes on";
  for (const int64_t item : kStuck) {
    for (const auto* error : events_of<ErrorEvent>(received, item)) {
      EXPECT_NE(error->message.view().find("timeout"), std::string_view::npos) << error->message.view();
    }
  }
  EXPECT_LE(threads_last, threads_first + 1) << "no thread per program";
  EXPECT_LE(count_of(log, "did not end when killed"), 2u) << "counted, not a record a program";
  EXPECT_EQ(agent.exit_status(), 0);
  EXPECT_LT(took, kStopLimit) << log;
  EXPECT_EQ(count_of(log, "The stop did not end within"), 0u) << log;
  EXPECT_EQ(count_of(log, "INFO agent::client: Client connect loop terminated"), 1u) << log;
  EXPECT_EQ(test::crash_line(log + agent.output()), "");

  // Every emit the script saw accepted is with the server or in the cache.
  auto all = packets();
  std::ifstream cache(agent.data_dir() / "cache" / "events.cache");
  std::size_t cached = 0;
  for (std::string line; std::getline(cache, line);) {
    auto packet = client::decode_cache_line(line);
    ASSERT_TRUE(packet) << "the cache holds whole lines";
    if (*packet) {
      all.push_back(std::move(**packet));
      ++cached;
    }
  }
  std::set<int64_t> arrived;
  for (const auto* args : events_of<SetSourceArgsEvent>(all, kScript))
    arrived.insert(args->value.as_i64().value_or(-1));
  std::ifstream accepted(accepted_file);
  std::size_t accepted_count = 0;
  for (int64_t n = 0; accepted >> n;) {
    ++accepted_count;
    EXPECT_TRUE(arrived.contains(n)) << "emit " << n << " was accepted but is lost";
  }
  EXPECT_GE(accepted_count, script_values) << "the script wrote its emits down";
  std::printf("[ stuck child ] %zu emits accepted, %zu events cached\n", accepted_count, cached);
}

// A program whose file is on a disk that stops answering (a network share
// whose server has gone): its start is held in the kernel, in the child,
// before the program runs. The External item ends its run with its time-out,
// a script's process.exec of such a program ends at the job's deadline; the
// program is not started again while that start is held, so later runs fail
// at once with a text that names it, and one child a program is all the
// disk holds. A healthy External item and an emitting script go on with no
// gap; SIGTERM ends the agent at once, status 0, nothing accepted lost.
TEST(StuckChild, AProgramOnADiskThatStopsAnsweringHoldsNoItemNorTheStop) {
  if (!std::filesystem::exists("/usr/bin/time")) GTEST_SKIP() << "no /usr/bin/time";
  test::TempDir dir;
  auto mount = test::HungMount::start(dir.path() / "mnt");
  if (!mount) GTEST_SKIP() << mount.error();
  const auto accepted_file = dir.path() / "accepted.txt";
  constexpr int64_t kGroupHere = 77;
  constexpr int64_t kProgram = 770, kHealthy = 771, kEmits = 772, kExec = 773;

  auto item = [&](int64_t id, SourceType type, Object args) {
    return wire::Packet{std::nullopt,
                        msg::ScheduleItem{ItemId::item(id), type, std::move(args), {kGroupHere}, 1}};
  };
  std::vector<wire::Packet> on_session{
      {std::nullopt,
       msg::AddConfig{kGroupHere, Object::from_pairs({{Text("external.timeout"), Value::from_i64(2)},
                                                      {Text("lua.timeout"), Value::from_i64(2)}})}},
      item(kProgram, SourceType::External,
           Object::from_pairs({{Text("cmd"), Value::from_string(((*mount)->path() / "program").string())}})),
      item(kHealthy, SourceType::External,
           Object::from_pairs({{Text("cmd"), Value::from_string("echo")},
                               {Text("args"), Value::from_vec({Value::from_string("up")})}})),
      item(kEmits, SourceType::Lua,
           Object::from_pairs(
               {{Text("script"), Value::from_string(emitting_script(accepted_file, "stuck-start"))}})),
      item(kExec, SourceType::Lua,
           Object::from_pairs({{Text("script"), Value::from_string(fmt::format(
                                                    "local out, err = process.exec('{}') return err",
                                                    ((*mount)->path() / "tool").string()))}})),
  };
#if defined(__SANITIZE_ADDRESS__)
  // The leak check at the agent's exit stops every thread with ptrace, and
  // the program look-up's thread waits on a child that the held disk keeps in
  // its vfork, where no stop reaches it: the check would wait for the disk.
  ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
#endif
  auto run = test::TimedAgent::start("6f1c2a9e-0000-4000-8000-000000000077", std::move(on_session));
  ASSERT_TRUE(run) << run.error();
  auto& agent = **run;
  auto& server = agent.server();
  auto packets = [&] { return packets_of(server); };

  // Both programs' starts are held by the disk.
  ASSERT_TRUE(wait_for([&] { return (*mount)->held() >= 2; }, 60s)) << agent.processes() << agent.output();
  const pid_t pid = agent.agent_pid();
  ASSERT_GT(pid, 0);
  const auto first_held = Clock::now();
  const long threads_first = threads_of(pid);
  const auto values_at = [&](int64_t id) { return events_of<ValueEvent>(packets(), id).size(); };
  const std::size_t healthy_first = values_at(kHealthy);
  const std::size_t emits_first = values_at(kEmits);

  // The first runs end at their time-outs; the later ones are refused at
  // once while those starts are held.
  const std::string program = ((*mount)->path() / "program").string();
  const std::string tool = ((*mount)->path() / "tool").string();
  const std::string program_refused =
      "I/O error: Not started: an earlier start of '" + program + "' is still held by its disk";
  const std::string tool_refused =
      "Not started: an earlier start of '" + tool + "' is still held by its disk";
  const auto exec_refusals = [&](const std::vector<wire::Packet>& all) {
    std::size_t n = 0;
    for (const auto* value : events_of<ValueEvent>(all, kExec)) {
      const auto text = value->value.as_str();
      n += text && *text == tool_refused;
    }
    return n;
  };
  ASSERT_TRUE(wait_for(
      [&] {
        const auto all = packets();
        return events_of<ErrorEvent>(all, kProgram).size() >= 4 && exec_refusals(all) >= 3;
      },
      60s))
      << agent.logs();
  const auto window = Clock::now() - first_held;
  const auto received = packets();  // the events point into it
  const long threads_last = threads_of(pid);
  const int held = waiting_children(pid);
  const auto healthy_gap = longest_gap(received, kHealthy);
  const auto emits_gap = longest_gap(received, kEmits);
  const std::size_t healthy_values = values_at(kHealthy) - healthy_first;
  const std::size_t emits = values_at(kEmits) - emits_first;

  const auto took = agent.terminate_within(10000ms);
  ASSERT_TRUE(took) << "SIGTERM did not end the agent";
  const auto peak = agent.stop_and_read_peak_kb();
  ASSERT_TRUE(peak) << peak.error();
  const std::string log = agent.logs();
  std::printf(
      "[ stuck start ] %d starts of the agent held by the disk; in %.1f s: %zu healthy values (longest gap "
      "%.1f s), %zu script values (longest gap %.1f s), agent threads %ld -> %ld; SIGTERM to exit %lld ms\n",
      held, std::chrono::duration<double>(window).count(), healthy_values,
      std::chrono::duration<double>(healthy_gap).count(), emits,
      std::chrono::duration<double>(emits_gap).count(), threads_first, threads_last,
      static_cast<long long>(took->count()));

  EXPECT_EQ(held, 2) << "one start a program held by the disk, however many runs";
  const auto program_errors = events_of<ErrorEvent>(received, kProgram);
  ASSERT_FALSE(program_errors.empty());
  EXPECT_EQ(program_errors.front()->message.view(), "timeout\n\tdeadline has elapsed");
  for (std::size_t i = 1; i < program_errors.size(); ++i) {
    // A run may start before the first one's child counts as held.
    if (program_errors[i]->message.view() == "timeout\n\tdeadline has elapsed") continue;
    EXPECT_EQ(program_errors[i]->message.view(), program_refused);
  }
  EXPECT_GE(program_errors.size() - 1, 3u);
  const auto exec_errors = events_of<ErrorEvent>(received, kExec);
  ASSERT_FALSE(exec_errors.empty());
  for (const auto* error : exec_errors) {
    EXPECT_NE(error->message.view().find("Lua script runner timeout"), std::string_view::npos)
        << error->message.view();
  }
  EXPECT_LE(exec_errors.size(), 2u) << "later calls are refused at once";
  // Each item runs every other second or so (as in the test above).
  EXPECT_GE(healthy_values, 3u);
  EXPECT_GE(emits, 3u);
  EXPECT_LT(healthy_gap, 4500ms) << "the healthy program's item goes on";
  EXPECT_LT(emits_gap, 4500ms) << "the script item goes on";
  EXPECT_LE(threads_last, threads_first + 1) << "no thread per start";
  EXPECT_EQ(agent.exit_status(), 0);
  EXPECT_LT(*took, 1000ms * test::kSanitizerSlowdown) << log;
  EXPECT_EQ(count_of(log, "The stop did not end within"), 0u) << log;
  EXPECT_EQ(count_of(log, "did not forward its waiting events"), 0u) << log;
  EXPECT_EQ(count_of(log, "Failed to cache"), 0u) << log;
  EXPECT_EQ(test::crash_line(log + agent.output()), "");
  const auto counted = count_of(log, "did not end when killed");
  EXPECT_GE(counted, 1u) << "the children held by the disk are counted";
  EXPECT_LE(counted, 2u) << "counted, not a record a child";
  EXPECT_NE(log.find("Starts refused while held by their disks"), std::string::npos) << log;

  // Every emit the script saw accepted is with the server or in the cache.
  auto all = packets();
  std::ifstream cache(agent.data_dir() / "cache" / "events.cache");
  for (std::string line; std::getline(cache, line);) {
    auto packet = client::decode_cache_line(line);
    ASSERT_TRUE(packet) << "the cache holds whole lines";
    if (*packet) all.push_back(std::move(**packet));
  }
  std::set<int64_t> arrived;
  for (const auto* args : events_of<SetSourceArgsEvent>(all, kEmits))
    arrived.insert(args->value.as_i64().value_or(-1));
  std::ifstream accepted(accepted_file);
  std::size_t accepted_count = 0;
  for (int64_t n = 0; accepted >> n;) {
    ++accepted_count;
    EXPECT_TRUE(arrived.contains(n)) << "emit " << n << " was accepted but is lost";
  }
  EXPECT_GE(accepted_count, emits);
}

}  // namespace
}  // namespace va
