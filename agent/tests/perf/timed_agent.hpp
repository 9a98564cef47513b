// The real agent program, connected through a real relay to the test server,
// run under /usr/bin/time -v: its peak resident memory is read as a user
// would, on the whole process. The memory tests of this folder share it.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/support/child.hpp"
#include "tools/testserver/test_server.hpp"

namespace va::test {

// Polls `done` every 50 ms until it holds (true) or `limit` has passed.
template <typename Done>
bool wait_for(Done done, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// How often `needle` stands in `text` (a log's records, say).
inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Every whole packet the server has received so far.
inline std::vector<wire::Packet> packets_of(const testserver::TestServer& server) {
  std::vector<wire::Packet> out;
  for (const auto& r : server.received()) {
    if (r.packet) out.push_back(*r.packet);
  }
  return out;
}

// The events of one item among the packets.
template <typename E>
std::vector<const E*> events_of(const std::vector<wire::Packet>& packets, int64_t item) {
  std::vector<const E*> out;
  for (const auto& p : packets) {
    const auto* e = std::get_if<wire::msg::Event>(&p.payload);
    const E* event = e ? e->event.get_if<E>() : nullptr;
    if (event && event->origin_id == ItemId::item(item)) out.push_back(event);
  }
  return out;
}

struct TimedAgentOptions {
  // The agent reaches the relay through a throttling proxy passing this
  // many bytes a second each way (the server's side is not throttled).
  std::optional<std::uint64_t> link_rate;
  // Called with the agent's data folder (made, empty) before anything is
  // written there, to put a file system of the test's on it, say; what
  // failed, or nothing.
  std::function<std::optional<std::string>(const std::filesystem::path&)> prepare_data_dir;
};

class TimedAgent {
 public:
  // Starts the relay, the test server sending `on_session` to each new
  // session, and the agent with `uuid` under /usr/bin/time; what failed
  // otherwise.
  static std::expected<std::unique_ptr<TimedAgent>, std::string> start(const std::string& uuid,
                                                                       std::vector<wire::Packet> on_session,
                                                                       TimedAgentOptions agent = {}) {
    using namespace std::chrono_literals;
    std::unique_ptr<TimedAgent> run(new TimedAgent);
    const auto& dir = run->dir_.path();
    std::filesystem::create_directories(dir / "xdg" / "varagent");
    if (agent.prepare_data_dir) {
      if (auto failed = agent.prepare_data_dir(dir / "xdg" / "varagent")) return std::unexpected(*failed);
    }

    run->relay_.emplace(std::vector<std::string>{binary("tools/varrelay/varrelay"), "--port", "0"},
                        dir / "relay.out", Child::Options{.err = dir / "relay.err"});
    if (!run->relay_->started()) return std::unexpected("the relay did not start");
    auto url = run->relay_->first_line(10s);
    if (!url) return std::unexpected("no URL from the relay: " + run->relay_->err());

    testserver::Options options{.relay_url = *url};
    options.on_session = std::move(on_session);
    auto server = testserver::TestServer::start(std::move(options));
    if (!server) return std::unexpected(server.error());
    run->server_ = std::move(*server);
    std::ofstream(dir / "xdg" / "varagent" / "agent.cfg")
        << "uuid = \"" << uuid << "\"\n"
        << "server_node_id = \"" << run->server_->node_id().to_hex() << "\"\n";

    std::string agent_url = *url;
    if (agent.link_rate) {
      std::smatch port;
      if (!std::regex_search(*url, port, std::regex(R"(:(\d+)/?$)")))
        return std::unexpected("relay URL " + *url);
      run->proxy_.emplace(
          std::vector<std::string>{binary("tools/throttle_proxy/throttle_proxy"), "--target",
                                   "127.0.0.1:" + port[1].str(), "--rate", std::to_string(*agent.link_rate)},
          dir / "proxy.out",
          // The hung-link bench stops it with SIGSTOP.
          Child::Options{.err = dir / "proxy.err", .own_process_group = true});
      if (!run->proxy_->started()) return std::unexpected("the proxy did not start");
      auto at = run->proxy_->first_line(10s);
      if (!at) return std::unexpected("no address from the proxy: " + run->proxy_->err());
      agent_url = "http://" + *at;
    }
    run->timed_.emplace(std::vector<std::string>{"/usr/bin/time", "-v", "-o", run->report().string(),
                                                 binary("agent/src/main/varagent"), "run"},
                        dir / "agent.out",
                        Child::Options{.env = {{"XDG_CONFIG_HOME", (dir / "xdg").string()},
                                               {"VARAGENT_RELAY_URL", agent_url}},
                                       .err = dir / "agent.err"});
    if (!run->timed_->started()) return std::unexpected("/usr/bin/time did not start");
    return run;
  }

  ~TimedAgent() { stop_agent(); }
  TimedAgent(const TimedAgent&) = delete;
  TimedAgent& operator=(const TimedAgent&) = delete;

  testserver::TestServer& server() { return *server_; }
  // The throttling proxy between the agent and the relay (with link_rate).
  Child& proxy() { return *proxy_; }
  // The agent's data folder (its logs and event cache).
  std::filesystem::path data_dir() const { return dir_.path() / "xdg" / "varagent"; }
  // What the agent wrote: its standard error, then its standard output.
  std::string output() const { return timed_->err() + read_file(dir_.path() / "agent.out"); }
  // The agent's log files, oldest first, as one text.
  std::string logs() const {
    std::string out;
    const auto dir = data_dir() / "logs";
    for (const auto& name : file_names(dir)) out += read_file(dir / name);
    return out;
  }

  // The agent's own process id (the child of /usr/bin/time), -1 when it is
  // not (or no longer) running.
  pid_t agent_pid() const {
    if (!timed_ || !timed_->started() || agent_stopped_) return -1;
    std::istringstream children(read_file("/proc/" + std::to_string(timed_->pid()) + "/task/" +
                                          std::to_string(timed_->pid()) + "/children"));
    pid_t agent = -1;
    children >> agent;
    return agent;
  }

  // Whether the agent, the relay and the proxy still run, with the status of
  // those that ended: the first thing to know of a run that went quiet.
  std::string processes() {
    using namespace std::chrono_literals;
    auto state = [](std::optional<Child>& child) -> std::string {
      if (!child) return "not started";
      const auto status = child->wait(0ms);
      return status ? "ended with status " + std::to_string(*status) : "running";
    };
    return "agent " + state(timed_) + ", relay " + state(relay_) + ", proxy " + state(proxy_);
  }

  // Sends SIGTERM to the agent and waits up to `limit` for it to end: how
  // long it took, or nothing when it still runs. Its exit status is then in
  // `exit_status`.
  std::optional<std::chrono::milliseconds> terminate_within(std::chrono::milliseconds limit) {
    const pid_t agent = agent_pid();
    if (agent <= 0) return std::nullopt;
    agent_stopped_ = true;
    const auto start = std::chrono::steady_clock::now();
    ::kill(agent, SIGTERM);
    if (!timed_->wait(limit)) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }
  // The agent's exit status as /usr/bin/time reported it, once it ended.
  std::optional<int> exit_status() const {
    const std::string text = read_file(report());
    std::smatch m;
    if (std::regex_search(text, m, std::regex(R"(Command terminated by signal (\d+))")))
      return 128 + std::stoi(m[1]);
    if (!std::regex_search(text, m, std::regex(R"(Exit status: (\d+))"))) return std::nullopt;
    return std::stoi(m[1]);
  }

  // Ends the agent and the server; the agent's peak resident set in kB, or
  // the report of /usr/bin/time that holds none.
  std::expected<long long, std::string> stop_and_read_peak_kb() {
    stop_agent();
    server_->stop();
    const std::string text = read_file(report());
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(R"(Maximum resident set size \(kbytes\): (\d+))"))) {
      return std::unexpected(text);
    }
    return std::stoll(m[1]);
  }

 private:
  TimedAgent() = default;

  static std::string binary(const char* rel) {
    const char* dir = std::getenv("VA_BINARY_DIR");
    return std::string(dir ? dir : ".") + "/" + rel;
  }

  std::filesystem::path report() const { return dir_.path() / "time.txt"; }

  // Ends the agent itself, not /usr/bin/time: it reports once its child is
  // gone.
  void stop_agent() {
    using namespace std::chrono_literals;
    if (!timed_ || !timed_->started() || agent_stopped_) return;
    const pid_t agent = agent_pid();
    // Once only: after the reaping the pid may be another process's.
    agent_stopped_ = true;
    if (agent > 0) ::kill(agent, SIGTERM);
    timed_->wait(30s);
  }

  // Declared in the order they start, so that they end the other way round.
  TempDir dir_;
  std::optional<Child> relay_;
  std::optional<Child> proxy_;
  std::unique_ptr<testserver::TestServer> server_;
  std::optional<Child> timed_;
  bool agent_stopped_ = false;
};

}  // namespace va::test
