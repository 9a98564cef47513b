// The real agent program stopped with SIGTERM while it cannot reach its
// server: it fails, waits to reconnect, tries again, fails again. Wherever
// in that cycle the signal comes, the run ends with status 0 and its clean-
// stop records within about a second, never after another wait.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/support/child.hpp"

namespace va {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::read_file;
using Clock = std::chrono::steady_clock;

// A second is what the client loop may take to see the stop; the rest is for
// a machine busy with other tests. A loop that waits out a reconnection
// pause takes up to five seconds more.
constexpr auto kStopLimit = 1000ms + 1500ms;
// The whole process, to its exit: under a sanitizer the exit itself (the
// leak check, the shadow memory given back) takes seconds on a busy machine.
constexpr auto kExitLimit = kStopLimit * test::kSanitizerSlowdown;
// The agent's pause between attempts, and what an attempt against a relay
// that answers at once adds to it: the offsets below spread over both.
constexpr auto kCycle = 5s + 600ms;
constexpr int kAgentsPerRound = 8;
constexpr int kRounds = 3;

std::string binary(const char* rel) {
  const char* dir = std::getenv("VA_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/" + rel;
}

std::string log_text(const std::filesystem::path& xdg) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(xdg / "varagent" / "logs", ec)) {
    text += read_file(entry.path());
  }
  return text;
}

// When the record holding `needle` was written (its UTC time stamp, as
// "2026-12-15T18:22:20.267831Z"), if there is one.
std::optional<std::chrono::system_clock::time_point> record_time(const std::string& log,
                                                                 const std::string& needle) {
  const auto at = log.find(needle);
  if (at == std::string::npos) return std::nullopt;
  const auto line = log.rfind('\n', at);
  const std::string stamp = log.substr(line == std::string::npos ? 0 : line + 1, 27);
  std::tm tm{};
  long micros = 0;
  if (std::sscanf(stamp.c_str(), "%d-%d-%dT%d:%d:%d.%ldZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &micros) != 7) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::microseconds(micros);
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

long long ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

struct Stop {
  std::string offset;
  std::optional<int> status;
  Clock::duration took{};     // from SIGTERM to the exit
  Clock::duration reacted{};  // from SIGTERM to the loop's record of it
  std::string problem;        // empty: a clean stop
};

// Starts one agent, waits for its first failed attempt, lets `offset` pass
// (somewhere in the pause or the attempt after it) and stops it.
Stop stop_one(const std::filesystem::path& dir, const std::string& relay_url, const std::string& node_hex,
              std::chrono::milliseconds offset) {
  Stop stop{std::to_string(offset.count()) + " ms after the first failure"};
  const auto xdg = dir / "xdg";
  std::filesystem::create_directories(xdg / "varagent");
  std::ofstream(xdg / "varagent" / "agent.cfg") << "uuid = \"6f1c2a9e-0000-4000-8000-000000000049\"\n"
                                                << "server_node_id = \"" << node_hex << "\"\n";
  Child agent({binary("agent/src/main/varagent"), "run"}, dir / "agent.out",
              {.env = {{"XDG_CONFIG_HOME", xdg.string()}, {"VARAGENT_RELAY_URL", relay_url}},
               .err = dir / "agent.err"});
  if (!agent.started()) {
    stop.problem = "the agent did not start";
    return stop;
  }
  const auto give_up = Clock::now() + 60s;
  while (log_text(xdg).find("Client error:") == std::string::npos) {
    if (Clock::now() > give_up || agent.wait(0ms)) {
      stop.problem = "no failed attempt was logged; output: " + agent.out() + agent.err();
      return stop;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(offset);
  const auto sent = Clock::now();
  const auto sent_at = std::chrono::system_clock::now();
  agent.signal(SIGTERM);
  stop.status = agent.wait(30s);
  stop.took = Clock::now() - sent;
  const std::string log = log_text(xdg);
  const std::string output = agent.out() + agent.err();
  if (!stop.status) {
    stop.problem = "still running 30 s after SIGTERM";
  } else if (*stop.status != 0) {
    stop.problem = "status " + std::to_string(*stop.status);
  } else if (auto seen = record_time(log, "INFO agent::client: Termination signal received");
             !seen || (stop.reacted = *seen - sent_at) > kStopLimit) {
    stop.problem = "the loop did not see the stop in time; log:\n" + log;
  } else if (stop.took > kExitLimit) {
    stop.problem = "the exit took " + std::to_string(ms(stop.took)) + " ms; log:\n" + log;
  } else if (auto crash = test::crash_line(output + log); !crash.empty()) {
    stop.problem = "crash: " + crash;
  } else if (count_of(log, "INFO agent::client: Termination signal received") != 1 ||
             count_of(log, "INFO agent::client: Client connect loop terminated") != 1) {
    stop.problem = "not the clean-stop records; log:\n" + log;
  }
  return stop;
}

struct Offline {
  const char* name;
  // The relay URL the agent is given, from the running relay's.
  std::string (*relay_url)(const std::string& running);
};

TEST(OfflineStop, SigtermEndsTheRunAtOnceWhereverTheReconnectionCycleIs) {
  test::TempDir dir;
  Child relay({binary("tools/varrelay/varrelay"), "--port", "0"}, dir.path() / "relay.out",
              {.err = dir.path() / "relay.err"});
  ASSERT_TRUE(relay.started());
  auto url = relay.first_line(30s);
  ASSERT_TRUE(url) << relay.err();

  const std::vector<Offline> cases = {
      // No server ever registers with the relay: it answers "unknown node" at
      // once, as it does whenever the server is down.
      {"the relay knows no such server", [](const std::string& running) { return running; }},
      // Nothing listens where the relay should be.
      {"the relay refuses connections",
       [](const std::string& running) {
         const auto colon = running.rfind(':');
         auto end = running.find_first_not_of("0123456789", colon + 1);
         if (end == std::string::npos) end = running.size();
         return running.substr(0, colon + 1) + std::to_string(test::free_port()) + running.substr(end);
       }},
  };
  // A valid key that no server registers with the relay.
  const std::string node_hex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  const auto step = kCycle / (kAgentsPerRound * kRounds);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto& c = cases[k];
    const std::string relay_url = c.relay_url(*url);
    Clock::duration slowest{}, slowest_reaction{};
    for (int round = 0; round < kRounds; ++round) {
      // The agents of a round run side by side, each stopped at its own
      // offset; across the rounds the offsets interleave.
      std::vector<Stop> stops(kAgentsPerRound);
      std::vector<std::thread> threads;
      for (int i = 0; i < kAgentsPerRound; ++i) {
        const auto offset =
            std::chrono::duration_cast<std::chrono::milliseconds>(step * (i * kRounds + round));
        threads.emplace_back([&, i, offset] {
          stops[i] = stop_one(
              dir.path() / (std::to_string(k) + "-" + std::to_string(round) + "-" + std::to_string(i)),
              relay_url, node_hex, offset);
        });
      }
      for (auto& t : threads) t.join();
      for (const auto& s : stops) {
        EXPECT_EQ(s.problem, "") << c.name << ", stopped " << s.offset;
        slowest = std::max(slowest, s.took);
        slowest_reaction = std::max(slowest_reaction, s.reacted);
      }
    }
    std::printf(
        "%s: of %d stops the slowest seen by the loop after %lld ms, the slowest exit after %lld ms\n",
        c.name, kAgentsPerRound * kRounds, ms(slowest_reaction), ms(slowest));
  }
}

}  // namespace
}  // namespace va
