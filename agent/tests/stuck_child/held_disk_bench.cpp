// The real agent with External items whose program files are on a disk that
// stops answering (the hung mount), beside a script that builds and drops a
// large table every run, for VA_BENCH_SECONDS (60): the children the disk
// holds and the memory they hold apart from the agent, sampled every second,
// must stay within the bound of held starts however long it hangs; once the
// disk answers, every child is reaped, and SIGTERM ends the agent at once.
// VA_HELD_ITEMS (8) items, each its own program. Beside them an item of a
// program on a disk that answers (`/bin/echo alive`) runs every second, on
// its cadence and without an error however many starts the hung disk holds.
// VA_BINARY_DIR names the build whose agent runs, so an older build can be
// measured alike.
#include <gtest/gtest.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "agent/tests/perf/timed_agent.hpp"
#include "net/tests/process/hung_mount.hpp"

namespace va {
namespace {

using namespace std::chrono_literals;
using test::count_of;
namespace msg = wire::msg;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// The living (not zombie) children of `pid`.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> found;
  for (const auto& p : test::process_table()) {
    if (p.parent == pid && p.state != 'Z') found.push_back(p.pid);
  }
  return found;
}

long kb_field(const std::string& path, const std::string& name) {
  std::ifstream in(path);
  long kb = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name)) kb += std::stol(line.substr(name.size()));
  }
  return kb;
}

// The memory a child holds apart from `agent`, in kB: none while it runs in
// the agent's memory, else its private pages (a copy of the agent made by a
// fork shows here as the pages either side has changed since).
long memory_apart_kb(pid_t agent, pid_t child) {
  if (::syscall(SYS_kcmp, agent, child, KCMP_VM, 0, 0) == 0) return 0;
  const auto rollup = "/proc/" + std::to_string(child) + "/smaps_rollup";
  return kb_field(rollup, "Private_Clean:") + kb_field(rollup, "Private_Dirty:");
}

constexpr int64_t kGroup = 82;
constexpr int64_t kScript = 8200;
constexpr int64_t kHealthy = 8201;

TEST(HeldDisk, ChildrenAndTheirMemoryStayBoundedWhileTheDiskHangs) {
  if (!std::filesystem::exists("/usr/bin/time")) GTEST_SKIP() << "no /usr/bin/time";
  test::TempDir dir;
  auto mount = test::HungMount::start(dir.path() / "mnt");
  if (!mount) GTEST_SKIP() << mount.error();
  const int items = env_int("VA_HELD_ITEMS", 8);
  const int seconds = env_int("VA_BENCH_SECONDS", 60);

  std::vector<wire::Packet> on_session{
      {std::nullopt,
       msg::AddConfig{kGroup, Object::from_pairs({{Text("external.timeout"), Value::from_i64(2)},
                                                  {Text("lua.timeout"), Value::from_i64(20)}})}},
      {std::nullopt,
       msg::ScheduleItem{
           ItemId::item(kScript),
           SourceType::Lua,
           Object::from_pairs(
               {{Text("script"), Value::from_string("local t = {}\n"
                                                    "for i = 1, 400000 do t[i] = 'row ' .. i end\n"
                                                    "return #t\n")}}),
           {kGroup},
           1}}};
  on_session.push_back(
      {std::nullopt,
       msg::ScheduleItem{ItemId::item(kHealthy),
                         SourceType::External,
                         Object::from_pairs({{Text("cmd"), Value::from_string("/bin/echo")},
                                             {Text("args"), Value::from_vec({Value::from_string("alive")})}}),
                         {kGroup},
                         1}});
  for (int i = 0; i < items; ++i) {
    on_session.push_back(
        {std::nullopt,
         msg::ScheduleItem{ItemId::item(i + 1),
                           SourceType::External,
                           Object::from_pairs(
                               {{Text("cmd"), Value::from_string(
                                                  ((*mount)->path() / fmt::format("prog-{}", i)).string())}}),
                           {kGroup},
                           1}});
  }
  auto run = test::TimedAgent::start("6f1c2a9e-0000-4000-8000-000000000082", std::move(on_session));
  ASSERT_TRUE(run) << run.error();
  auto& agent = **run;
  ASSERT_TRUE(agent.server().wait_for_sessions(1, 30s)) << agent.output();
  const pid_t pid = agent.agent_pid();
  ASSERT_GT(pid, 0);

  std::size_t most_children = 0;
  long most_apart_kb = 0;
  long most_rss_kb = 0;
  const auto from = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - from < std::chrono::seconds(seconds)) {
    const auto children = children_of(pid);
    long apart = 0;
    for (const pid_t child : children) apart += memory_apart_kb(pid, child);
    most_children = std::max(most_children, children.size());
    most_apart_kb = std::max(most_apart_kb, apart);
    most_rss_kb = std::max(most_rss_kb, kb_field("/proc/" + std::to_string(pid) + "/status", "VmRSS:"));
    std::this_thread::sleep_for(1s);
  }
  const std::size_t children_at_end = children_of(pid).size();

  // The disk answers: every child ends and is reaped.
  (*mount)->release();
  const auto released = std::chrono::steady_clock::now();
  const bool reaped = test::wait_for([&] { return children_of(pid).empty(); }, 20s);
  const double reaped_after =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - released).count();
  const auto took = agent.terminate_within(10000ms);
  const auto peak = agent.stop_and_read_peak_kb();
  const std::string log = agent.logs();

  std::map<std::string, std::size_t> errors;
  std::size_t script_values = 0;
  std::size_t healthy_values = 0;
  std::map<std::string, std::size_t> healthy_errors;
  for (const auto& r : agent.server().received()) {
    const auto* e = r.packet ? std::get_if<msg::Event>(&r.packet->payload) : nullptr;
    if (!e) continue;
    if (const auto* error = e->event.get_if<ErrorEvent>()) {
      const std::string text(error->message.view());
      if (error->origin_id == ItemId::item(kHealthy)) {
        ++healthy_errors[text];
        continue;
      }
      // The refusals by kind, the program's name left out.
      std::string kind = text;
      if (text.starts_with("I/O error: Not started: ")) {
        kind = text.find("still held") != std::string::npos
                   ? "I/O error: Not started: ... still held by its disk"
               : text.find("for one disk") != std::string::npos
                   ? "I/O error: Not started: ... the most the agent keeps for one disk"
                   : "I/O error: Not started: ... the most the agent keeps";
      }
      ++errors[kind];
    } else if (const auto* value = e->event.get_if<ValueEvent>()) {
      script_values += value->origin_id == ItemId::item(kScript);
      healthy_values += value->origin_id == ItemId::item(kHealthy);
    } else if (const auto* repeat = e->event.get_if<RepeatPreviousValueEvent>()) {
      // A run whose value is the one before.
      healthy_values += repeat->origin_id == ItemId::item(kHealthy);
    }
  }
  std::size_t healthy_failed = 0;
  for (const auto& [text, n] : healthy_errors) {
    healthy_failed += n;
    errors["(the healthy item) " + text] += n;
  }
  std::string texts;
  for (const auto& [text, n] : errors) texts += fmt::format("  {}x {}\n", n, text);
  std::printf(
      "[ held disk ] %d items of programs on a hung disk, %d s, a script building and dropping a table of "
      "400,000 rows a run (%zu runs): children at most %zu (%zu at the end), holding at most %ld kB apart "
      "from "
      "the agent; agent resident at most %ld kB, peak %s kB; once the disk answered, all reaped: %s after "
      "%.1f s; SIGTERM to exit %s ms; /bin/echo every second beside them: %zu values (or repeats), %zu "
      "errors\n%s",
      items, seconds, script_values, most_children, children_at_end, most_apart_kb, most_rss_kb,
      peak ? std::to_string(*peak).c_str() : "?", reaped ? "yes" : "no", reaped_after,
      took ? std::to_string(took->count()).c_str() : "(not within 10 s)", healthy_values, healthy_failed,
      texts.c_str());

  // One held start a program at most, and the healthy item's while it runs.
  EXPECT_LE(most_children, static_cast<std::size_t>(items) + 1);
  EXPECT_LE(healthy_failed, 2u) << "a program of a disk that answers runs beside the held ones";
  // Its cadence with no disk held (a run every 2 s where measured: 15 in
  // 30 s with VA_HELD_ITEMS=0), less a fifth.
  EXPECT_GE(healthy_values, static_cast<std::size_t>(seconds) * 4 / 10);
  EXPECT_EQ(most_apart_kb, 0) << "a held child holds no copy of the agent";
  EXPECT_TRUE(reaped);
  ASSERT_TRUE(took);
  EXPECT_EQ(agent.exit_status(), 0);
  EXPECT_EQ(count_of(log, "The stop did not end within"), 0u);
  EXPECT_GE(count_of(log, "Starts refused while held by their disks"), 1u);
}

}  // namespace
}  // namespace va
