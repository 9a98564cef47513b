// The real agent program, connected through a real relay to the test
// server, runs a Lua item that calls update_source_args with a 5 MiB value
// many times, far faster than the link takes the events, under a budget of
// 64 MiB for all jobs. The events wait for the link counted against that
// budget, so a call past the room is refused with the memory error instead
// of the agent growing by 5 MiB a call; every call the script saw accepted
// reaches the server. The agent's peak resident memory is read as a user
// would (/usr/bin/time -v on the whole process).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include "agent/tests/perf/timed_agent.hpp"

namespace va {
namespace {

using namespace std::chrono_literals;
namespace msg = wire::msg;

constexpr int64_t kItem = 80;
constexpr int64_t kGroup = 8;
constexpr std::size_t kValueBytes = std::size_t{5} << 20;

const Event* event_of_item(const testserver::Received& r) {
  if (!r.packet) return nullptr;
  const auto* event = std::get_if<msg::Event>(&r.packet->payload);
  if (!event || event->event.origin_id() != ItemId::item(kItem)) return nullptr;
  return &event->event;
}

struct Peak {
  long long kb = 0;
  long long accepted = -1;
};

// Runs the agent with the item making `calls` calls under pcall; the job's
// value is how many of them were accepted.
Peak run_calls(int calls) {
  Peak out;
  const std::string script =
      "local s = ('v'):rep(5 * 2^20)\n"
      "local accepted = 0\n"
      "for i = 1, " +
      std::to_string(calls) +
      " do\n"
      "  if pcall(update_source_args, {'k' .. i}, s) then accepted = accepted + 1 end\n"
      "end\n"
      "return accepted\n";
  auto run = test::TimedAgent::start(
      "6f1c2a9e-0000-4000-8000-000000000080",
      {{std::nullopt,
        msg::AddConfig{kGroup, Object::from_pairs({{Text("lua.memory_total"), Value::from_i64(64 << 20)},
                                                   {Text("lua.timeout"), Value::from_i64(120)}})}},
       {std::nullopt, msg::ScheduleItem{ItemId::item(kItem),
                                        SourceType::Lua,
                                        Object::from_pairs({{Text("script"), Value::from_string(script)}}),
                                        {kGroup},
                                        3600}}});
  EXPECT_TRUE(run) << run.error();
  if (!run) return out;
  auto& server = (*run)->server();

  // The job's result comes after every event it emitted.
  const bool ended = server.wait_until(
      [](const std::vector<testserver::Received>& received) {
        for (const auto& r : received) {
          const Event* e = event_of_item(r);
          if (e && (e->kind() == Event::Kind::Value || e->kind() == Event::Kind::Error)) return true;
        }
        return false;
      },
      300s);
  EXPECT_TRUE(ended) << (*run)->output();
  std::set<std::string> keys;
  std::size_t args_events = 0;
  for (const auto& r : server.received()) {
    const Event* e = event_of_item(r);
    if (e == nullptr) continue;
    if (const auto* value = e->get_if<ValueEvent>()) {
      out.accepted = value->value.as_i64().value_or(-1);
    } else if (const auto* args = e->get_if<SetSourceArgsEvent>()) {
      ++args_events;
      EXPECT_EQ(args->value.as_str().value_or("").size(), kValueBytes);
      if (!args->key_path.empty()) keys.insert(args->key_path[0]);
    } else if (const auto* error = e->get_if<ErrorEvent>()) {
      ADD_FAILURE() << "the job failed: " << error->message.view();
    }
  }
  EXPECT_EQ(static_cast<long long>(args_events), out.accepted) << "every accepted call reaches the server";
  EXPECT_EQ(keys.size(), args_events) << "each once";
  EXPECT_EQ(server.sessions(), 1u) << "the session must go on";

  const auto peak = (*run)->stop_and_read_peak_kb();
  EXPECT_TRUE(peak) << peak.error();
  if (peak) out.kb = *peak;
  return out;
}

TEST(QueuedEvents, ManyLargeSourceArgsStayWithinTheBudgetAndAllAcceptedArrive) {
  if (!std::filesystem::exists("/usr/bin/time")) GTEST_SKIP() << "no /usr/bin/time";
  for (int calls : {100, 1000}) {
    const Peak peak = run_calls(calls);
    std::printf("[ queued ] %d calls of 5 MiB, lua.memory_total 64 MiB: %lld accepted, agent peak %lld kB\n",
                calls, peak.accepted, peak.kb);
    EXPECT_GT(peak.accepted, 0) << calls;
    // A sanitizer's own memory (shadow pages, quarantine) is counted in the
    // figure too: the bound is checked in the plain build.
    if (!test::kSanitizedBuild) {
      EXPECT_LT(peak.kb * 1024, 300'000'000LL) << calls;
    }
  }
}

}  // namespace
}  // namespace va
