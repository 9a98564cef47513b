// The varagent program end to end: the real `varagent run` process, the
// real relay program and the test server node on loopback. Covers the
// announce, pings both ways, a calculated item's events, test runs, run-time
// queries, the server going away with events cached and resent, SIGTERM and
// SIGINT, a configuration without a node id, and install/uninstall through a
// fake systemctl.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>
#include <vector>

#include "agent/src/session/stop_bound.hpp"
#include "platform/tests/support/child.hpp"
#include "protocol/src/wire/debug.hpp"
#include "script/tests/support/runaways.hpp"
#include "tools/testserver/test_server.hpp"

namespace va::service {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::crash_line;
using test::read_file;
namespace msg = wire::msg;
using Received = va::testserver::Received;

std::string binary(const char* rel) {
  const char* dir = std::getenv("VA_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/" + rel;
}

const ExprEvent* expr_of(const Received& r) {
  if (!r.packet) return nullptr;
  auto* e = std::get_if<msg::Event>(&r.packet->payload);
  return e ? e->event.get_if<ExprEvent>() : nullptr;
}

int64_t millis(const DateTime& t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.to_time_point().time_since_epoch()).count();
}

Object args(std::vector<std::pair<std::string, Value>> pairs) {
  std::vector<std::pair<Text, Value>> out;
  for (auto& [k, v] : pairs) out.emplace_back(Text(k), std::move(v));
  return Object::from_pairs(std::move(out));
}

class AgentProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("va-agent-proc-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_ / "xdg" / "varagent");
    relay_ =
        std::make_unique<Child>(std::vector<std::string>{binary("tools/varrelay/varrelay"), "--port", "0"},
                                dir_ / "relay.out", Child::Options{.err = dir_ / "relay.err"});
    ASSERT_TRUE(relay_->started());
    auto url = relay_->first_line(10s);
    ASSERT_TRUE(url) << relay_->err();
    relay_url_ = *url;
    auto server = va::testserver::TestServer::start({.relay_url = relay_url_});
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = std::move(*server);
  }
  void TearDown() override {
    agent_.reset();
    if (server_) server_->stop();
    server_.reset();
    relay_.reset();
    std::filesystem::remove_all(dir_);
  }

  void write_config(std::optional<std::string> node_id) {
    std::ofstream cfg(dir_ / "xdg" / "varagent" / "agent.cfg");
    cfg << "uuid = \"6f1c2a9e-0000-4000-8000-000000000042\"\n";
    if (node_id) cfg << "server_node_id = \"" << *node_id << "\"\n";
  }
  // Standard output goes to `out` (a file, or a named pipe), by default
  // "agent.out".
  void start_agent(std::map<std::string, std::string> env = {}, std::filesystem::path out = {}) {
    env["XDG_CONFIG_HOME"] = (dir_ / "xdg").string();
    env["VARAGENT_RELAY_URL"] = relay_url_;
    if (out.empty()) out = dir_ / "agent.out";
    agent_ = std::make_unique<Child>(std::vector<std::string>{binary("agent/src/main/varagent"), "run"}, out,
                                     Child::Options{.env = env, .err = dir_ / "agent.err"});
    ASSERT_TRUE(agent_->started());
  }
  std::string log_text() const {
    std::string all;
    std::error_code ec;
    for (auto& f : std::filesystem::directory_iterator(dir_ / "xdg" / "varagent" / "logs", ec)) {
      all += read_file(f.path());
    }
    return all;
  }
  // Waits for a packet of `session` that satisfies `pred`.
  std::optional<Received> wait_for(std::size_t session, std::function<bool(const Received&)> pred,
                                   std::chrono::milliseconds limit = 15s) {
    std::optional<Received> found;
    server_->wait_until(
        [&](const std::vector<Received>& all) {
          for (const auto& r : all) {
            if (r.session == session && pred(r)) {
              found = r;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }
  static std::function<bool(const Received&)> with_id(uint64_t id) {
    return [id](const Received& r) { return r.packet && r.packet->id == id; };
  }
  std::vector<Received> of_session(std::size_t session) {
    std::vector<Received> out;
    for (auto& r : server_->received()) {
      if (r.session == session) out.push_back(r);
    }
    return out;
  }

  std::filesystem::path dir_;
  std::unique_ptr<Child> relay_;
  std::string relay_url_;
  std::unique_ptr<va::testserver::TestServer> server_;
  std::unique_ptr<Child> agent_;
};

TEST_F(AgentProcess, ServesTheServerKeepsEventsAcrossAnOutageAndStopsOnSigterm) {
  // A notify socket, as systemd would give.
  auto notify_path = dir_ / "notify";
  int notify = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, notify_path.c_str());
  ASSERT_EQ(::bind(notify, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  write_config(server_->node_id().to_hex());
  start_agent({{"NOTIFY_SOCKET", notify_path.string()}});

  auto announce = wait_for(1, [](const Received& r) {
    return r.packet && std::holds_alternative<msg::AgentAnnounce>(r.packet->payload);
  });
  ASSERT_TRUE(announce) << agent_->err() << log_text();
  const auto& a = std::get<msg::AgentAnnounce>(announce->packet->payload);
  struct utsname u {};
  ::uname(&u);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(a.uuid, "6f1c2a9e-0000-4000-8000-000000000042");
  EXPECT_EQ(a.hostname, host);
  EXPECT_EQ(a.version, "1.0.28");
  EXPECT_EQ(a.os_type, "linux");
  EXPECT_EQ(a.cpu_arch, u.machine);
  EXPECT_FALSE(a.os_version.empty());
  for (auto& address : a.addresses) {
    EXPECT_FALSE(address.starts_with("127.")) << address;
    EXPECT_EQ(address.find(':'), std::string::npos) << address;
  }

  // Pings both ways: the agent's first ping at once, and its answer to ours.
  EXPECT_TRUE(wait_for(1, [](const Received& r) {
    return r.packet && !r.packet->id && std::holds_alternative<msg::Ping>(r.packet->payload);
  }));
  ASSERT_TRUE(server_->send({5, msg::Ping{}}));
  auto pong = wait_for(1, with_id(5));
  ASSERT_TRUE(pong);
  EXPECT_TRUE(std::holds_alternative<msg::Pong>(pong->packet->payload));

  // A calculated item produces an Expr event at every interval.
  ASSERT_TRUE(server_->send(
      {std::nullopt,
       msg::ScheduleItem{
           ItemId::item(42), SourceType::Calculated, args({{"expr", Value::from_string("1 + 2")}}), {}, 1}}));
  ASSERT_TRUE(server_->wait_until(
      [](const std::vector<Received>& all) {
        return std::count_if(all.begin(), all.end(),
                             [](const Received& r) { return expr_of(r) != nullptr; }) >= 3;
      },
      15s));

  // A test run answered by Events; run-time queries; an unknown item.
  ASSERT_TRUE(server_->send(
      {7, msg::TestSource{SourceType::Calculated, args({{"expr", Value::from_string("4")}}), {}, {}}}));
  auto tested = wait_for(1, with_id(7));
  ASSERT_TRUE(tested);
  auto* events = std::get_if<msg::Events>(&tested->packet->payload);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->events.size(), 1u);
  EXPECT_EQ(events->events[0].kind(), Event::Kind::Expr);
  ASSERT_TRUE(server_->send({8, msg::GetLastRunAt{ItemId::item(42)}}));
  ASSERT_TRUE(server_->send({9, msg::GetNextRunAt{ItemId::item(42)}}));
  ASSERT_TRUE(server_->send({10, msg::GetNextRunAt{ItemId::item(4242)}}));
  for (uint64_t id : {8u, 9u}) {
    auto answer = wait_for(1, with_id(id));
    ASSERT_TRUE(answer) << id;
    EXPECT_TRUE(std::holds_alternative<msg::DateTime>(answer->packet->payload)) << id;
  }
  auto unknown = wait_for(1, with_id(10));
  ASSERT_TRUE(unknown);
  ASSERT_TRUE(std::holds_alternative<msg::Error>(unknown->packet->payload));
  EXPECT_EQ(std::get<msg::Error>(unknown->packet->payload).message, "Not found");

  // The server goes away; the agent caches while it waits and resends the
  // cache first on the next session.
  ASSERT_TRUE(server_->close_session(0, "gone"));
  ASSERT_TRUE(server_->wait_for_sessions(2, 20s)) << log_text();
  ASSERT_TRUE(wait_for(2, [](const Received& r) {
    return r.packet && std::holds_alternative<msg::AgentAnnounce>(r.packet->payload);
  }));
  std::vector<DateTime> seen;
  for (auto& r : of_session(1)) {
    if (auto* e = expr_of(r)) seen.push_back(e->timestamp);
  }
  std::size_t cached = 0;
  for (auto& r : of_session(2)) {
    if (r.packet && std::holds_alternative<msg::AgentAnnounce>(r.packet->payload)) break;
    auto* e = expr_of(r);
    ASSERT_TRUE(e) << "only cached events come before the announce";
    seen.push_back(e->timestamp);
    ++cached;
  }
  EXPECT_GE(cached, 2u) << "runs 1 to 2 s apart fall into the 5 s pause";
  auto live = wait_for(2, [&](const Received& r) {
    auto* e = expr_of(r);
    return e && e->timestamp > seen.back();
  });
  ASSERT_TRUE(live);
  seen.push_back(expr_of(*live)->timestamp);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_LT(seen[i - 1], seen[i]) << "event " << i << " duplicated or out of order";
    EXPECT_LT(millis(seen[i]) - millis(seen[i - 1]), 2900) << "a run is missing before event " << i;
  }

  // SIGTERM is the service stop: close code 0 with "Shutdown", exit 0.
  agent_->signal(SIGTERM);
  auto status = agent_->wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << agent_->err();
  EXPECT_EQ(crash_line(agent_->out() + agent_->err()), "");
  auto end = server_->wait_session_end(2, 5s);
  ASSERT_TRUE(end);
  EXPECT_NE(end->find("code 0, reason Shutdown"), std::string::npos) << *end;
  auto log = log_text();
  EXPECT_NE(log.find("INFO agent::windows: Running service"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO agent::client: Client connect loop terminated"), std::string::npos);
  EXPECT_NE(log.find("INFO agent::windows: Setting service status to Stopped"), std::string::npos);
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(INFO agent::client: Cached \d+ events to )"))) << log;

  std::vector<std::string> notes;
  char buf[256];
  ssize_t n;
  while ((n = ::recv(notify, buf, sizeof buf, MSG_DONTWAIT)) > 0)
    notes.emplace_back(buf, static_cast<std::size_t>(n));
  ::close(notify);
  EXPECT_EQ(notes, (std::vector<std::string>{"READY=1\nSTATUS=Running", "STOPPING=1\nSTATUS=Stop pending",
                                             "STATUS=Stopped"}));
}

TEST_F(AgentProcess, ConfigurationWithoutNodeIdEndsWithAFailureStatus) {
  write_config(std::nullopt);
  start_agent();
  auto status = agent_->wait(15s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(agent_->err().find("No node ID specified in config"), std::string::npos) << agent_->err();
  auto log = log_text();
  EXPECT_NE(log.find("ERROR agent::windows: Failed to start service: No node ID specified in config"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Setting service status to Stopped"), std::string::npos);
}

TEST_F(AgentProcess, MissingConfigurationGetsAUuidAndStillNeedsTheNodeId) {
  start_agent();
  auto status = agent_->wait(15s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(read_file(dir_ / "xdg" / "varagent" / "agent.cfg").find("uuid = \""), std::string::npos);
  EXPECT_NE(log_text().find("Failed to start service: No node ID specified in config"), std::string::npos);
}

TEST_F(AgentProcess, ConsoleInterruptStopsTheRunCleanly) {
  write_config(server_->node_id().to_hex());
  start_agent();
  ASSERT_TRUE(wait_for(1, [](const Received& r) {
    return r.packet && std::holds_alternative<msg::AgentAnnounce>(r.packet->payload);
  }));
  agent_->signal(SIGINT);
  auto status = agent_->wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(crash_line(agent_->out() + agent_->err()), "");
  auto log = log_text();
  auto interrupt = log.find("INFO agent::service: Received SIGINT");
  auto exiting = log.find("INFO agent::service: Exiting...");
  ASSERT_NE(interrupt, std::string::npos) << log;
  ASSERT_NE(exiting, std::string::npos);
  EXPECT_LT(interrupt, exiting);
  EXPECT_TRUE(server_->wait_session_end(1, 5s));
}

// A second signal during the stop (SIGINT after SIGTERM, as a console user
// who presses Ctrl-C while a service manager stops the agent) changes
// nothing: the stop goes on, and the process ends with status 0, whenever
// the second comes, the stop's very last moments included.
TEST_F(AgentProcess, ASecondSignalDuringTheStopChangesNothing) {
  write_config(server_->node_id().to_hex());
  const std::chrono::milliseconds delays[] = {50ms, 50ms, 50ms, 50ms,  50ms,  50ms, 50ms,
                                              50ms, 0ms,  10ms, 100ms, 150ms, 250ms};
  std::size_t session = 0;
  for (const auto delay : delays) {
    SCOPED_TRACE(delay.count());
    start_agent();
    ++session;
    ASSERT_TRUE(wait_for(session,
                         [](const Received& r) {
                           return r.packet && std::holds_alternative<msg::AgentAnnounce>(r.packet->payload);
                         }))
        << agent_->err() << log_text();
    agent_->signal(SIGTERM);
    std::this_thread::sleep_for(delay);
    agent_->signal(SIGINT);
    auto status = agent_->wait(30s);
    ASSERT_TRUE(status) << "still running 30 s after the signals";
    EXPECT_EQ(*status, 0) << agent_->err();
    EXPECT_EQ(crash_line(agent_->out() + agent_->err()), "");
  }
}

const ValueEvent* value_of(const Received& r) {
  if (!r.packet) return nullptr;
  auto* e = std::get_if<msg::Event>(&r.packet->payload);
  return e ? e->event.get_if<ValueEvent>() : nullptr;
}

const ErrorEvent* error_of(const Received& r) {
  if (!r.packet) return nullptr;
  auto* e = std::get_if<msg::Event>(&r.packet->payload);
  return e ? e->event.get_if<ErrorEvent>() : nullptr;
}

// A script that never ends by itself (busy, or waiting on a pipe nobody
// writes or reads, or printing into a standard output nobody reads), beside
// a script item that gives a value every second. Given a time-out of 1 s,
// the runaway ends with the time-out and the ticking item goes on; given one of 600 s, SIGTERM while
// it runs still ends the run at once, with status 0 and the clean-stop
// records. A script's print (without "system.enable_trace") waits in the
// C library's buffer of standard output until the end of the process: it is
// written out there, and where standard output is a pipe nobody drains, the
// end still comes within the stop's bound.
TEST_F(AgentProcess, SigtermEndsTheRunWhileARunawayScriptRuns) {
  enum class Output {
    File,
    // A named pipe that this test holds open and never reads, filled once
    // the agent has written its first line.
    FullPipe,
  };
  struct Case {
    const char* name;
    std::string script;
    // One library call that waits for ever (on a pipe): the stop comes while
    // the script is inside it, and both the deadline and the stop end it.
    bool waits = false;
    Output output = Output::File;
    // What the script prints, found in standard output at the end where
    // that is a file.
    std::string printed = {};
  };
  const auto fifo = dir_ / "nobody-writes";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened for reading and writing, so that the open itself does not wait.
  const auto full = dir_ / "nobody-reads";
  ASSERT_EQ(::mkfifo(full.c_str(), 0600), 0);
  std::vector<Case> cases;
  for (const auto& r : script::testing::kRunaways) cases.push_back({r.name, r.script});
  cases.insert(
      cases.end(),
      {
          // Checked as it compares: ended at its deadline and at the stop.
          {"sorts of equal 4 MiB texts",
           "local a = ('\\0'):rep(4 * 2^20) local t = {} for i = 1, 24 do t[i] = a end while true do "
           "table.sort(t) end"},
          {"an open of a pipe nobody writes", "io.open('" + fifo.string() + "', 'r')", true},
          // Inside the C library's stream calls, holding the stream's lock.
          {"a read of a pipe nobody writes", "io.open('" + fifo.string() + "', 'r+'):read('*a')", true},
          {"a large write to a pipe nobody reads",
           "local f = io.open('" + full.string() + "', 'r+') f:write(('x'):rep(2^20)) f:flush()", true},
          {"prints into a standard output nobody reads", "while true do print(('x'):rep(100)) end", true,
           Output::FullPipe},
          {"a print left in the buffer of standard output", "print('left in the buffer') while true do end",
           false, Output::File, "left in the buffer\n"},
          {"a print left in the buffer of standard output, a pipe nobody reads",
           "print('left in the buffer') while true do end", false, Output::FullPipe},
      });
  const auto stdout_pipe = dir_ / "stdout-nobody-reads";
  ASSERT_EQ(::mkfifo(stdout_pipe.c_str(), 0600), 0);
  // The test's end of that pipe, open for reading and writing so that
  // neither the agent's open nor this one waits; closed with its case.
  struct PipeEnd {
    int fd = -1;
    ~PipeEnd() {
      if (fd >= 0) ::close(fd);
    }
    // Whatever the pipe holds now.
    std::string drain() const {
      std::string out;
      char buf[65536];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
      return out;
    }
  };
  // A second for the stop itself; the rest for a machine busy with other
  // tests, and the sanitizers' slower exit.
  const auto stop_limit = 1s + 1500ms * test::kSanitizerSlowdown;
  const ItemId ticking = ItemId::item(1), timed_out = ItemId::item(2), stopped = ItemId::item(3);
  write_config(server_->node_id().to_hex());
  std::size_t session = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipeEnd pipe_end;
    if (c.output == Output::FullPipe) {
      pipe_end.fd = ::open(stdout_pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(pipe_end.fd, 0);
    }
    start_agent({}, c.output == Output::FullPipe ? stdout_pipe : std::filesystem::path());
    ++session;
    ASSERT_TRUE(wait_for(session,
                         [](const Received& r) {
                           return r.packet && std::holds_alternative<msg::AgentAnnounce>(r.packet->payload);
                         }))
        << agent_->err() << log_text();
    if (c.output == Output::FullPipe) {
      // The agent has written its first line (the data folder's, flushed at
      // once) before it announced itself; from now on every write to its
      // standard output would wait.
      const std::string filler(65536, 'f');
      while (::write(pipe_end.fd, filler.data(), filler.size()) > 0) {
      }
      ASSERT_EQ(errno, EAGAIN);
    }
    ASSERT_TRUE(
        server_->send({std::nullopt, msg::AddConfig{1, args({{"lua.timeout", Value::from_i64(1)}})}}));
    ASSERT_TRUE(
        server_->send({std::nullopt, msg::AddConfig{2, args({{"lua.timeout", Value::from_i64(600)}})}}));
    ASSERT_TRUE(server_->send(
        {std::nullopt,
         msg::ScheduleItem{
             ticking, SourceType::Lua, args({{"script", Value::from_string("return 1")}}), {1}, 1}}));
    ASSERT_TRUE(wait_for(session, [&](const Received& r) {
      auto* v = value_of(r);
      return v && v->origin_id == ticking;
    })) << log_text();

    // Timed out, the runaway leaves the script thread to the ticking item.
    {
      ASSERT_TRUE(server_->send(
          {std::nullopt,
           msg::ScheduleItem{
               timed_out, SourceType::Lua, args({{"script", Value::from_string(c.script)}}), {1}, 3600}}));
      auto timeout = wait_for(session, [&](const Received& r) {
        auto* e = error_of(r);
        return e && e->origin_id == timed_out;
      });
      ASSERT_TRUE(timeout) << log_text();
      EXPECT_NE(error_of(*timeout)->message.str().find("deadline has elapsed"), std::string::npos)
          << error_of(*timeout)->message.str();
      const DateTime ended = error_of(*timeout)->timestamp;
      EXPECT_TRUE(wait_for(
          session,
          [&](const Received& r) {
            auto* v = value_of(r);
            return v && v->origin_id == ticking && v->timestamp > ended;
          },
          5s))
          << "the ticking item got no value after the runaway timed out";
    }

    // SIGTERM while a runaway with all the time it wants runs. It marks its
    // start with a file, so that the stop comes while it runs.
    const auto mark = dir_ / ("started-" + std::to_string(session));
    const std::string marked = "local f = io.open('" + mark.string() + "', 'w') f:close()\n" + c.script;
    ASSERT_TRUE(server_->send(
        {std::nullopt,
         msg::ScheduleItem{
             stopped, SourceType::Lua, args({{"script", Value::from_string(marked)}}), {2}, 3600}}));
    const auto mark_until = std::chrono::steady_clock::now() + 15s;
    while (!std::filesystem::exists(mark) && std::chrono::steady_clock::now() < mark_until) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(std::filesystem::exists(mark)) << "the runaway did not start; " << log_text();
    const int64_t scheduled = millis(DateTime::now());
    std::this_thread::sleep_for(1500ms);
    if (c.waits) {
      // The stop must come while the script is inside its call.
      const auto inside = [&] {
        return test::blocked_on(agent_->pid(), fifo) || test::blocked_on(agent_->pid(), full) ||
               test::blocked_on(agent_->pid(), stdout_pipe);
      };
      const auto inside_until = std::chrono::steady_clock::now() + 15s;
      while (!inside() && std::chrono::steady_clock::now() < inside_until) {
        std::this_thread::sleep_for(5ms);
      }
      ASSERT_TRUE(inside()) << "the script never got inside its call";
    }
    // It holds the script thread: the ticking item's runs wait behind it.
    for (const auto& r : of_session(session)) {
      auto* v = value_of(r);
      EXPECT_FALSE(v && v->origin_id == ticking && millis(v->timestamp) > scheduled + 500)
          << "the runaway was not running when the stop came";
    }
    const auto sent = std::chrono::steady_clock::now();
    agent_->signal(SIGTERM);
    auto status = agent_->wait(30s);
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(status) << "still running 30 s after SIGTERM";
    EXPECT_EQ(*status, 0) << agent_->err();
    EXPECT_LT(took, stop_limit) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                << " ms";
    const std::string out = c.output == Output::FullPipe ? pipe_end.drain() : agent_->out();
    EXPECT_EQ(crash_line(out + agent_->err()), "");
    if (!c.printed.empty()) {
      EXPECT_NE(out.find(c.printed), std::string::npos) << "the print was not written out: " << out;
    }
    // The runaway was still running: it gave nothing.
    EXPECT_FALSE(wait_for(
        session,
        [&](const Received& r) {
          auto* v = value_of(r);
          auto* e = error_of(r);
          return (v && v->origin_id == stopped) || (e && e->origin_id == stopped);
        },
        0ms));
    const auto log = log_text();
    EXPECT_NE(log.find("INFO agent::client: Client connect loop terminated"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO agent::windows: Setting service status to Stopped"), std::string::npos) << log;
    // A call that never returns leaves the thread behind. Whether one of the
    // other runaways' calls outlasts the stop's wait depends on the machine:
    // one call on an 8 MiB text takes tens of milliseconds on an idle one,
    // more than the wait with every core busy or under ThreadSanitizer (0.4
    // to 1.7 s there). The runner's own stop test holds that a busy job is
    // stopped, not left.
    const bool left = log.find("WARN lua: the script thread did not stop within 500 ms") != std::string::npos;
    // A wait on a pipe ends at the stop's signal at once.
    if (c.waits) {
      EXPECT_FALSE(left) << log;
    }
    std::printf("[ timing ] %s: SIGTERM ended the run after %lld ms%s\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                left ? ", the script thread left behind" : "");
    std::filesystem::remove_all(dir_ / "xdg" / "varagent" / "logs");
  }
}

// A named pipe as standard output, held open by the test and never read,
// filled once the agent has written its first line: every later write to it
// would wait for good.
class FullStdout {
 public:
  explicit FullStdout(std::filesystem::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) == 0) fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }
  ~FullStdout() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool opened() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }
  bool fill() const {
    const std::string filler(65536, 'f');
    while (::write(fd_, filler.data(), filler.size()) > 0) {
    }
    return errno == EAGAIN;
  }
  std::string drain() const {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// An item with an argument of the wrong type makes the agent write "Bad type
// for arg method" to its standard output. Where that is a pipe nobody reads,
// the line waits in the console writer's queue and is dropped and counted in
// the log at the end, and the scheduler goes on: the
// item gets its error (in the log; a test run's answer), a calculated item
// keeps its runs, and SIGTERM still ends the run at once.
TEST_F(AgentProcess, AFullStandardOutputHoldsNeitherTheSchedulerNorTheStop) {
  FullStdout out(dir_ / "stdout-nobody-reads");
  ASSERT_TRUE(out.opened());
  write_config(server_->node_id().to_hex());
  start_agent({}, out.path());
  ASSERT_TRUE(wait_for(1,
                       [](const Received& r) {
                         return r.packet && std::holds_alternative<msg::AgentAnnounce>(r.packet->payload);
                       }))
      << agent_->err() << log_text();
  ASSERT_TRUE(out.fill());
  EXPECT_NE(out.drain().find("Creating dir: "), std::string::npos);
  ASSERT_TRUE(out.fill());

  const ItemId counter = ItemId::item(1), bad = ItemId::item(2);
  ASSERT_TRUE(server_->send(
      {std::nullopt,
       msg::ScheduleItem{
           counter, SourceType::Calculated, args({{"expr", Value::from_string("1")}}), {}, 1}}));
  ASSERT_TRUE(wait_for(1, [](const Received& r) { return expr_of(r) != nullptr; }));

  const auto bad_args =
      args({{"url", Value::from_string("http://127.0.0.1:9/")}, {"method", Value::from_i64(1)}});
  ASSERT_TRUE(server_->send({std::nullopt, msg::ScheduleItem{bad, SourceType::Http, bad_args, {}, 1}}));
  ASSERT_TRUE(server_->send({11, msg::TestSource{SourceType::Http, bad_args, {}, {}}}));
  const DateTime sent = DateTime::now();
  auto answer = wait_for(1, with_id(11));
  ASSERT_TRUE(answer) << "no answer to the test run; " << log_text();
  EXPECT_TRUE(std::holds_alternative<msg::Error>(answer->packet->payload));
  // The calculated item goes on: two more runs after the bad item.
  ASSERT_TRUE(server_->wait_until(
      [&](const std::vector<Received>& all) {
        return std::count_if(all.begin(), all.end(), [&](const Received& r) {
                 auto* e = expr_of(r);
                 return e && e->timestamp > sent;
               }) >= 2;
      },
      10s))
      << log_text();
  const auto log = log_text();
  EXPECT_NE(log.find("ERROR scheduler: Bad field type"), std::string::npos) << log;

  const auto signalled = std::chrono::steady_clock::now();
  agent_->signal(SIGTERM);
  auto status = agent_->wait(30s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(status) << "still running 30 s after SIGTERM";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, 1s + 1500ms * test::kSanitizerSlowdown)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  const auto end_log = log_text();
  EXPECT_NE(end_log.find("INFO agent::windows: Setting service status to Stopped"), std::string::npos);
  // An orderly stop, not one the bound ended.
  EXPECT_EQ(end_log.find("; the process ends without it"), std::string::npos) << end_log;
  // The line waited in the console writer's queue behind the full pipe; the
  // end's flush gave up on it and counted it.
  EXPECT_TRUE(
      std::regex_search(end_log, std::regex(R"(WARN console: Standard output did not take \d+ lines?, )"
                                            R"(dropped \(\d+ so far\))")))
      << end_log;
  EXPECT_EQ(out.drain().find("Bad type"), std::string::npos) << "a dropped line was written after all";
  EXPECT_EQ(crash_line(agent_->err()), "");
  std::printf("[ timing ] SIGTERM ended the run after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// A service manager that no longer reads its notify socket holds the stop's
// status report for good (a datagram socket whose queue is full makes its
// sender wait). The stop still ends within its bound: the process ends with
// status 0 and a WARN record naming the step that held it, in the log and on
// standard error.
TEST_F(AgentProcess, AStopHeldPastItsBoundEndsTheProcessWithItsRecord) {
  write_config(server_->node_id().to_hex());
  std::size_t session = 0;
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    const auto notify_path = dir_ / ("notify-" + std::to_string(sig));
    struct Sockets {
      std::vector<int> fds;
      ~Sockets() {
        for (int fd : fds) ::close(fd);
      }
    } sockets;
    const int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockets.fds.push_back(notify);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, notify_path.c_str());
    ASSERT_EQ(::bind(notify, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    start_agent({{"NOTIFY_SOCKET", notify_path.string()}});
    ++session;
    ASSERT_TRUE(wait_for(session,
                         [](const Received& r) {
                           return r.packet && std::holds_alternative<msg::AgentAnnounce>(r.packet->payload);
                         }))
        << agent_->err() << log_text();
    // Fill the socket's queue (its "Running" report is in it): from senders
    // of their own, until a fresh one cannot send a first datagram.
    for (bool full = false; !full;) {
      const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(sender, 0);
      sockets.fds.push_back(sender);
      for (std::size_t sent = 0;; ++sent) {
        if (::sendto(sender, "x", 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 1)
          continue;
        ASSERT_EQ(errno, EAGAIN);
        full = sent == 0;
        break;
      }
    }

    const auto signalled = std::chrono::steady_clock::now();
    agent_->signal(sig);
    auto status = agent_->wait(30s);
    const auto took = std::chrono::steady_clock::now() - signalled;
    ASSERT_TRUE(status) << "still running 30 s after the signal";
    EXPECT_EQ(*status, 0) << agent_->err();
    EXPECT_GE(took, session::kStopBound);
    // The bound, the end's flush and a busy machine's delays.
    EXPECT_LT(took, session::kStopBound + 200ms + 1s * test::kSanitizerSlowdown)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(crash_line(agent_->out() + agent_->err()), "");
    const auto log = log_text();
    const auto stopped = log.find("INFO agent::windows: Setting service status to Stopped");
    const auto held = log.find(
        "WARN agent::service: The stop made no progress for 3000 ms, held by the status report to the "
        "service "
        "manager; the process ends without it");
    ASSERT_NE(held, std::string::npos) << log;
    EXPECT_LT(stopped, held) << log;
    // On standard error too, which does not depend on the log's disk.
    EXPECT_NE(agent_->err().find("WARN agent::service: The stop made no progress for 3000 ms, held by the "
                                 "status report to the service manager; the process ends without it\n"),
              std::string::npos)
        << agent_->err();
    std::printf("[ timing ] %s: the held stop ended the process after %lld ms\n",
                sig == SIGTERM ? "SIGTERM" : "SIGINT",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    std::filesystem::remove_all(dir_ / "xdg" / "varagent" / "logs");
  }
}

// The log's disk stops answering while the agent runs: the day's log file is
// a named pipe the test reads at first and then fills and leaves. No thread
// the scheduler, the session or the stop needs waits on it: the calculated
// item keeps its cadence, a test run is answered, and SIGTERM ends the run
// in an orderly stop within about a second, with status 0 and no run lost.
TEST_F(AgentProcess, ALogThatStopsTakingRecordsHoldsNeitherTheSchedulerNorTheStop) {
  const auto logs = dir_ / "xdg" / "varagent" / "logs";
  std::filesystem::create_directories(logs);
  std::filesystem::permissions(logs, std::filesystem::perms::owner_all);
  char date[16];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::strftime(date, sizeof date, "%Y-%m-%d", &utc);
  FullStdout log(logs / (std::string("varagent.log.") + date));
  ASSERT_TRUE(log.opened());
  write_config(server_->node_id().to_hex());
  start_agent();
  ASSERT_TRUE(wait_for(1,
                       [](const Received& r) {
                         return r.packet && std::holds_alternative<msg::AgentAnnounce>(r.packet->payload);
                       }))
      << agent_->err() << log.drain();
  const ItemId counter = ItemId::item(1);
  ASSERT_TRUE(server_->send(
      {std::nullopt,
       msg::ScheduleItem{
           counter, SourceType::Calculated, args({{"expr", Value::from_string("1")}}), {}, 1}}));
  ASSERT_TRUE(wait_for(1, [](const Received& r) { return expr_of(r) != nullptr; }));
  EXPECT_NE(log.drain().find("INFO agent::windows: Running service"), std::string::npos);

  // From now on every write to the log waits. An item whose every run logs
  // an ERROR record (a wrong argument type) makes the scheduler log.
  ASSERT_TRUE(log.fill());
  const DateTime filled = DateTime::now();
  const auto bad_args =
      args({{"url", Value::from_string("http://127.0.0.1:9/")}, {"method", Value::from_i64(1)}});
  ASSERT_TRUE(
      server_->send({std::nullopt, msg::ScheduleItem{ItemId::item(2), SourceType::Http, bad_args, {}, 1}}));
  ASSERT_TRUE(server_->send(
      {7, msg::TestSource{SourceType::Calculated, args({{"expr", Value::from_string("4")}}), {}, {}}}));
  auto tested = wait_for(1, with_id(7));
  ASSERT_TRUE(tested) << "no answer to the test run";
  EXPECT_TRUE(std::holds_alternative<msg::Events>(tested->packet->payload));
  ASSERT_TRUE(server_->wait_until(
      [&](const std::vector<Received>& all) {
        return std::count_if(all.begin(), all.end(), [&](const Received& r) {
                 auto* e = expr_of(r);
                 return e && e->timestamp > filled;
               }) >= 3;
      },
      15s))
      << "the calculated item stopped with the log";

  const auto signalled = std::chrono::steady_clock::now();
  agent_->signal(SIGTERM);
  auto status = agent_->wait(30s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(status) << "still running 30 s after SIGTERM";
  EXPECT_EQ(*status, 0) << agent_->err();
  // Well before the stop's bound: an orderly stop, not one the watch cut.
  EXPECT_LT(took, 1s + 1500ms * test::kSanitizerSlowdown)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(crash_line(agent_->out() + agent_->err()), "");
  auto end = server_->wait_session_end(1, 5s);
  ASSERT_TRUE(end);
  EXPECT_NE(end->find("code 0, reason Shutdown"), std::string::npos) << *end;
  std::vector<DateTime> runs;
  for (auto& r : of_session(1)) {
    if (auto* e = expr_of(r); e && e->origin_id == counter) runs.push_back(e->timestamp);
  }
  ASSERT_GE(runs.size(), 4u);
  for (std::size_t i = 1; i < runs.size(); ++i) {
    EXPECT_LT(runs[i - 1], runs[i]) << "event " << i << " duplicated or out of order";
    EXPECT_LT(millis(runs[i]) - millis(runs[i - 1]), 2900) << "a run is missing before event " << i;
  }
  std::printf("[ timing ] with the log hung, SIGTERM ended the run after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// A fake systemctl: appends its arguments to a log, answers `show` with the
// state kept in a file, and `stop` sets that state to inactive. The
// subcommand named in the file "fail" fails.
class ServiceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("va-svc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_directories(dir_ / "units");
    auto fake = dir_ / "bin" / "systemctl";
    std::ofstream(fake) << "#!/bin/sh\n"
                           "echo \"$*\" >> \""
                        << (dir_ / "calls").string()
                        << "\"\n"
                           "if [ -f \""
                        << (dir_ / "fail").string() << "\" ] && [ \"$1\" = \"$(cat \""
                        << (dir_ / "fail").string()
                        << "\")\" ]; then echo \"Failed to $1\" >&2; exit 1; fi\n"
                           "case \"$1\" in\n"
                           "  show) cat \""
                        << (dir_ / "state").string()
                        << "\" ;;\n"
                           "  stop) echo inactive > \""
                        << (dir_ / "state").string()
                        << "\" ;;\n"
                           "esac\n"
                           "exit 0\n";
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    std::ofstream(dir_ / "state") << "inactive\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<Child> run(const char* command) {
    const std::string name = command;
    auto child = std::make_unique<Child>(
        std::vector<std::string>{binary("agent/src/main/varagent"), command}, dir_ / (name + ".out"),
        Child::Options{.env = {{"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"},
                               {"VARAGENT_SYSTEMD_UNIT_DIR", (dir_ / "units").string()}},
                       .err = dir_ / (name + ".err")});
    child->wait(20s);
    return child;
  }
  std::string calls() { return read_file(dir_ / "calls"); }

  std::filesystem::path dir_;
};

TEST_F(ServiceCommands, InstallWritesTheUnitAndEnablesIt) {
  auto install = run("install-service");
  EXPECT_EQ(install->wait(0ms), 0) << install->err();
  EXPECT_EQ(install->out(), "Service installed successfully\n");
  // The service manager starts it with no $HOME in "/": the environment puts
  // its data in /var/lib/varagent, and the command names the run subcommand.
  const std::string exe = std::filesystem::weakly_canonical(binary("agent/src/main/varagent")).string();
  EXPECT_EQ(read_file(dir_ / "units" / "VarnelAgent.service"),
            "[Unit]\n"
            "Description=Varnel Agent\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            "Environment=XDG_CONFIG_HOME=/var/lib\n"
            "ExecStart=" +
                exe +
                " run\n"
                "KillMode=process\n"
                "Restart=on-failure\n"
                "\n"
                "[Install]\n"
                "WantedBy=multi-user.target\n");
  EXPECT_EQ(calls(), "daemon-reload\nenable VarnelAgent.service\n");

  // A second install changes nothing and fails.
  auto again = run("install-service");
  EXPECT_EQ(again->wait(0ms), 101);
  EXPECT_NE(again->err().find("Failed to install service"), std::string::npos) << again->err();
  EXPECT_EQ(calls(), "daemon-reload\nenable VarnelAgent.service\n");
}

// Whichever step of an install fails, the unit file is gone afterwards and
// the service manager was told to forget what it had been told: a later
// uninstall finds nothing to remove and a later install succeeds.
TEST_F(ServiceCommands, AFailedInstallLeavesNothingBehind) {
  struct Case {
    const char* failing;
    const char* calls;
  };
  const Case cases[] = {
      {"daemon-reload", "daemon-reload\n"},
      {"enable", "daemon-reload\nenable VarnelAgent.service\ndisable VarnelAgent.service\ndaemon-reload\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir_ / "calls");
    std::ofstream(dir_ / "fail") << c.failing;
    auto install = run("install-service");
    EXPECT_EQ(install->wait(0ms), 101) << c.failing;
    EXPECT_NE(install->err().find("Failed to install service"), std::string::npos) << install->err();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "units" / "VarnelAgent.service")) << c.failing;
    EXPECT_EQ(calls(), c.calls) << c.failing;

    std::filesystem::remove(dir_ / "fail");
    auto uninstall = run("uninstall-service");
    EXPECT_EQ(uninstall->wait(0ms), 101) << c.failing;
    EXPECT_NE(uninstall->err().find("does not exist"), std::string::npos) << uninstall->err();

    auto again = run("install-service");
    EXPECT_EQ(again->wait(0ms), 0) << c.failing << ": " << again->err();
    auto cleanup = run("uninstall-service");
    EXPECT_EQ(cleanup->wait(0ms), 0) << c.failing << ": " << cleanup->err();
  }
}

TEST_F(ServiceCommands, UninstallStopsARunningServiceFirst) {
  std::ofstream(dir_ / "units" / "VarnelAgent.service") << "[Unit]\n";
  std::ofstream(dir_ / "state") << "active\n";
  auto uninstall = run("uninstall-service");
  EXPECT_EQ(uninstall->wait(0ms), 0) << uninstall->err();
  EXPECT_EQ(uninstall->out(), "Service uninstalled successfully\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "units" / "VarnelAgent.service"));
  EXPECT_EQ(calls(),
            "show --property=ActiveState --value VarnelAgent.service\n"
            "stop VarnelAgent.service\n"
            "show --property=ActiveState --value VarnelAgent.service\n"
            "disable VarnelAgent.service\n"
            "daemon-reload\n");
}

TEST_F(ServiceCommands, UninstallOfAStoppedServiceSendsNoStopAndAMissingOneFails) {
  std::ofstream(dir_ / "units" / "VarnelAgent.service") << "[Unit]\n";
  auto uninstall = run("uninstall-service");
  EXPECT_EQ(uninstall->wait(0ms), 0) << uninstall->err();
  EXPECT_EQ(calls().find("stop"), std::string::npos) << calls();

  auto missing = run("uninstall-service");
  EXPECT_EQ(missing->wait(0ms), 101);
  EXPECT_NE(missing->err().find("Failed to uninstall service"), std::string::npos);
}

}  // namespace
}  // namespace va::service
