// The real agent program, connected through a real relay to the test
// server, runs a Lua item whose result is 64 references to one 16 MiB text:
// 16 MiB in memory, about 1 GiB once encoded. The encoding stops at the
// frame limit, so the server gets an Error event in its place and the
// agent's peak resident memory, read as a user would (/usr/bin/time -v on
// the whole process), stays far below what building the bytes would take.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/tests/support/child.hpp"
#include "tools/testserver/test_server.hpp"

namespace va {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::read_file;
namespace msg = wire::msg;

std::string binary(const char* rel) {
  const char* dir = std::getenv("VA_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/" + rel;
}

// The program /usr/bin/time started (its only child), or -1.
pid_t child_of(pid_t pid) {
  std::istringstream in(
      read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  pid_t child = -1;
  in >> child;
  return child;
}

const ErrorEvent* error_of_item_70(const testserver::Received& r) {
  if (!r.packet) return nullptr;
  const auto* event = std::get_if<msg::Event>(&r.packet->payload);
  if (!event || event->event.origin_id() != ItemId::item(70)) return nullptr;
  return event->event.get_if<ErrorEvent>();
}

TEST(OversizedValue, SharedTextOfAGigabyteCostsTheAgentLittleMemory) {
  if (!std::filesystem::exists("/usr/bin/time")) GTEST_SKIP() << "no /usr/bin/time";
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "xdg" / "varagent");

  Child relay({binary("tools/varrelay/varrelay"), "--port", "0"}, dir.path() / "relay.out",
              {.err = dir.path() / "relay.err"});
  ASSERT_TRUE(relay.started());
  auto url = relay.first_line(10s);
  ASSERT_TRUE(url) << relay.err();

  const std::string script =
      "local s = string.rep('x', 16 * 1024 * 1024)\n"
      "local t = {}\n"
      "for i = 1, 64 do t[i] = s end\n"
      "return t\n";
  testserver::Options options{.relay_url = *url};
  options.on_session.push_back(
      {std::nullopt, msg::ScheduleItem{ItemId::item(70),
                                       SourceType::Lua,
                                       Object::from_pairs({{Text("script"), Value::from_string(script)}}),
                                       {},
                                       3600}});
  auto server = testserver::TestServer::start(std::move(options));
  ASSERT_TRUE(server.has_value()) << server.error();
  std::ofstream(dir.path() / "xdg" / "varagent" / "agent.cfg")
      << "uuid = \"6f1c2a9e-0000-4000-8000-000000000070\"\n"
      << "server_node_id = \"" << (*server)->node_id().to_hex() << "\"\n";

  const auto report = dir.path() / "time.txt";
  Child timed({"/usr/bin/time", "-v", "-o", report.string(), binary("agent/src/main/varagent"), "run"},
              dir.path() / "agent.out",
              {.env = {{"XDG_CONFIG_HOME", (dir.path() / "xdg").string()}, {"VARAGENT_RELAY_URL", *url}},
               .err = dir.path() / "agent.err"});
  ASSERT_TRUE(timed.started());
  // Ends the agent itself: /usr/bin/time reports once its child is gone.
  struct StopAgent {
    Child& timed;
    ~StopAgent() {
      if (pid_t agent = child_of(timed.pid()); agent > 0) ::kill(agent, SIGTERM);
      timed.wait(30s);
    }
  };
  std::optional<StopAgent> stop_agent(StopAgent{timed});

  const bool replaced = (*server)->wait_until(
      [](const std::vector<testserver::Received>& received) {
        for (const auto& r : received) {
          if (error_of_item_70(r)) return true;
        }
        return false;
      },
      120s);
  ASSERT_TRUE(replaced) << timed.err();
  for (const auto& r : (*server)->received()) {
    if (const auto* error = error_of_item_70(r)) {
      // 64 times the text and its 7 bytes of framing, and the event around them
      // (whose time may take 20 to 30 characters).
      EXPECT_TRUE(error->message.view().starts_with("Value too large to send: 10737423"))
          << error->message.view();
      EXPECT_TRUE(error->message.view().ends_with(" bytes encoded, the limit is 8388608 bytes"));
    }
  }
  EXPECT_EQ((*server)->sessions(), 1u) << "the session must go on";

  stop_agent.reset();
  (*server)->stop();
  const std::string text = read_file(report);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(Maximum resident set size \(kbytes\): (\d+))")))
      << text;
  const long long peak_kb = std::stoll(m[1]);
  std::printf("agent peak resident set: %lld kB\n", peak_kb);
  // A sanitizer's own memory (shadow pages, quarantine) is counted in the
  // figure too: the bound is checked in the plain build.
  if (!test::kSanitizedBuild) {
    EXPECT_LT(peak_kb * 1024, 400'000'000LL);
  }
}

}  // namespace
}  // namespace va
