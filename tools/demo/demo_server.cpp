// demo_server: a server node for the demo. Registers with the relay given
// by --relay (or VARAGENT_RELAY_URL), prints "node <id>" when ready, and on
// every session from an agent sends a configuration group, two calculated
// items and one agent-side item, then runs a one-off test of a calculated
// source. Every packet the agent sends is printed on one line, with the
// session number and the time it arrived. Runs until SIGINT or SIGTERM.
#include <CLI/CLI.hpp>

#include <fmt/format.h>
#include <pthread.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "tools/testserver/test_server.hpp"

namespace {

namespace msg = va::wire::msg;

va::Object args(std::vector<std::pair<std::string, va::Value>> pairs) {
  std::vector<std::pair<va::Text, va::Value>> out;
  for (auto& [k, v] : pairs) out.emplace_back(va::Text(k), std::move(v));
  return va::Object::from_pairs(std::move(out));
}

std::vector<va::wire::Packet> demo_packets(uint32_t interval) {
  using va::ItemId;
  using va::SourceType;
  using va::Value;
  return {
      {std::nullopt, msg::AddConfig{1, args({{"net.address", Value::from_string("127.0.0.1")},
                                             {"snmp.community", Value::from_string("demo-secret")}})}},
      {std::nullopt, msg::ScheduleItem{ItemId::item(1),
                                       SourceType::Calculated,
                                       args({{"expr", Value::from_string("1 + 2 * 3")}}),
                                       {1},
                                       interval}},
      {std::nullopt, msg::ScheduleItem{ItemId::item(2),
                                       SourceType::Calculated,
                                       args({{"expr", Value::from_string("100 / 7")}}),
                                       {1},
                                       interval * 2}},
      {std::nullopt, msg::ScheduleItem{ItemId::item(3), SourceType::AgentPing, {}, {1}, interval}},
      {100, msg::TestSource{SourceType::Calculated, args({{"expr", Value::from_string("6 * 7")}}), {}, {1}}},
      {101, msg::GetNextRunAt{ItemId::item(1)}},
  };
}

}  // namespace

int main(int argc, char** argv) {
  va::testserver::Options options;
  if (const char* env = std::getenv("VARAGENT_RELAY_URL")) options.relay_url = env;
  uint32_t interval = 5;
  CLI::App app{"Demo server node: schedules items and prints what the agent sends"};
  app.add_option("--relay", options.relay_url, "Relay URL (default: VARAGENT_RELAY_URL)");
  app.add_option("--interval", interval, "Run interval of the demo items in seconds")->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  if (options.relay_url.empty()) {
    fmt::print(stderr, "demo_server: no relay URL (--relay or VARAGENT_RELAY_URL)\n");
    return 2;
  }
  options.on_session = demo_packets(interval == 0 ? 1 : interval);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto server = va::testserver::TestServer::start(options);
  if (!server) {
    fmt::print(stderr, "demo_server: {}\n", server.error());
    return 1;
  }
  (*server)->on_receive([](const va::testserver::Received& r) {
    auto now = va::DateTime::now().to_rfc3339();
    va::testserver::print_line(fmt::format("{} session {}: {}", now, r.session, va::testserver::describe(r)));
  });
  va::testserver::print_line(fmt::format("node {}", (*server)->node_id().to_hex()));

  int signal = 0;
  sigwait(&signals, &signal);
  (*server)->stop();
  std::fflush(stdout);
  std::_Exit(0);
}
