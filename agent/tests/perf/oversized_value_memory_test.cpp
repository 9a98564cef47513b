// The real agent program, connected through a real relay to the test
// server, runs a Lua item whose result is 64 references to one 16 MiB text:
// 16 MiB in memory, about 1 GiB once encoded. The encoding stops at the
// frame limit, so the server gets an Error event in its place and the
// agent's peak resident memory, read as a user would (/usr/bin/time -v on
// the whole process), stays far below what building the bytes would take.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "agent/tests/perf/timed_agent.hpp"

namespace va {
namespace {

using namespace std::chrono_literals;
namespace msg = wire::msg;

const ErrorEvent* error_of_item_70(const testserver::Received& r) {
  if (!r.packet) return nullptr;
  const auto* event = std::get_if<msg::Event>(&r.packet->payload);
  if (!event || event->event.origin_id() != ItemId::item(70)) return nullptr;
  return event->event.get_if<ErrorEvent>();
}

TEST(OversizedValue, SharedTextOfAGigabyteCostsTheAgentLittleMemory) {
  if (!std::filesystem::exists("/usr/bin/time")) GTEST_SKIP() << "no /usr/bin/time";
  const std::string script =
      "local s = string.rep('x', 16 * 1024 * 1024)\n"
      "local t = {}\n"
      "for i = 1, 64 do t[i] = s end\n"
      "return t\n";
  auto run = test::TimedAgent::start(
      "6f1c2a9e-0000-4000-8000-000000000070",
      {{std::nullopt, msg::ScheduleItem{ItemId::item(70),
                                        SourceType::Lua,
                                        Object::from_pairs({{Text("script"), Value::from_string(script)}}),
                                        {},
                                        3600}}});
  ASSERT_TRUE(run) << run.error();
  auto& server = (*run)->server();

  const bool replaced = server.wait_until(
      [](const std::vector<testserver::Received>& received) {
        for (const auto& r : received) {
          if (error_of_item_70(r)) return true;
        }
        return false;
      },
      120s);
  ASSERT_TRUE(replaced) << (*run)->output();
  for (const auto& r : server.received()) {
    if (const auto* error = error_of_item_70(r)) {
      // 64 times the text and its 7 bytes of framing, and the event around them
      // (whose time may take 20 to 30 characters).
      EXPECT_TRUE(error->message.view().starts_with("Value too large to send: 10737423"))
          << error->message.view();
      EXPECT_TRUE(error->message.view().ends_with(" bytes encoded, the limit is 8388608 bytes"));
    }
  }
  EXPECT_EQ(server.sessions(), 1u) << "the session must go on";

  const auto peak = (*run)->stop_and_read_peak_kb();
  ASSERT_TRUE(peak) << peak.error();
  const long long peak_kb = *peak;
  std::printf("agent peak resident set: %lld kB\n", peak_kb);
  // A sanitizer's own memory (shadow pages, quarantine) is counted in the
  // figure too: the bound is checked in the plain build.
  if (!test::kSanitizedBuild) {
    EXPECT_LT(peak_kb * 1024, 400'000'000LL);
  }
}

}  // namespace
}  // namespace va
