// The self-update end to end on loopback: the real agent installed in a
// temporary folder and run by a fake `systemctl` on PATH that really starts
// and stops it, the real relay program, and the test server offering a copy
// of the agent's executable with bytes appended. Covers a complete update
// (new executable in place, backup of the old one, the hand-over's records in
// order, the updated agent back on line), downloads that are refused (wrong
// digest, a cut in the middle) and a replacement that fails and is rolled
// back with the service running the old executable again.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <regex>

#include "platform/src/process/process.hpp"
#include "platform/tests/support/child.hpp"
#include "tools/testserver/test_server.hpp"

namespace va::update {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::crash_line;
using test::read_file;
using Bytes = std::vector<std::uint8_t>;

std::string binary(const char* rel) {
  const char* dir = std::getenv("VA_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/" + rel;
}

Bytes bytes_of(const std::filesystem::path& path) {
  auto text = read_file(path);
  return Bytes(text.begin(), text.end());
}

template <typename F>
bool eventually(F done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// Whether that very process still runs (its id may have gone to another).
bool alive(const std::optional<platform::ProcessIdentity>& process) {
  return process && platform::process_running(*process);
}

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("va-self-update-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_directories(dir_ / "install");
    std::filesystem::create_directories(dir_ / "xdg" / "varagent");
    exe_ = dir_ / "install" / "varagent";
    std::filesystem::copy_file(binary("agent/src/main/varagent"), exe_);
    std::filesystem::permissions(exe_, std::filesystem::perms(0755));
    original_ = bytes_of(exe_);

    // The service manager. `start` runs the installed executable under a
    // supervisor that waits for it: "main" holds the main process id from the
    // start until the supervisor has reaped that process, so the state never
    // rests on looking an id up, which after the process's end may name
    // another process of the machine. `stop` sends SIGTERM and the service is
    // "deactivating" until the process has ended. `start` returns once the
    // process is launched.
    const std::string d = dir_.string();
    auto fake = dir_ / "bin" / "systemctl";
    std::ofstream(fake)
        << "#!/bin/sh\n"
           "D='"
        << d
        << "'\n"
           "echo \"$*\" >> \"$D/calls\"\n"
           "running() { [ -e \"$D/main\" ]; }\n"
           "case \"$1\" in\n"
           "  show)\n"
           "    case \"$*\" in\n"
           "      *MainPID*) if running; then echo \"MainPID=$(cat \"$D/main\")\"; else echo MainPID=0; fi "
           ";;\n"
           "      *) if ! running; then echo inactive;\n"
           "         elif [ -e \"$D/stopping\" ]; then echo deactivating; else echo active; fi ;;\n"
           "    esac ;;\n"
           "  stop)\n"
           "    if running && [ ! -e \"$D/stopping\" ]; then\n"
           "      : > \"$D/stopping\"\n"
           "      kill -TERM \"$(cat \"$D/main\")\"\n"
           "    fi ;;\n"
           "  start)\n"
           "    if ! running; then\n"
           "      rm -f \"$D/stopping\" \"$D/launched\"\n"
           "      (\n"
           "        \""
        << exe_.string()
        << "\" run </dev/null >>\"$D/agent.out\" 2>&1 &\n"
           "        main=$!\n"
           "        echo $main > \"$D/pid\"\n"
           "        echo $main > \"$D/main.new\" && mv \"$D/main.new\" \"$D/main\"\n"
           "        : > \"$D/launched\"\n"
           "        wait $main\n"
           "        echo $? >> \"$D/statuses\"\n"
           "        rm -f \"$D/stopping\" \"$D/main\"\n"
           "      ) </dev/null >>\"$D/agent.out\" 2>&1 &\n"
           "      n=0\n"
           "      while [ ! -e \"$D/launched\" ] && [ $n -lt 500 ]; do sleep 0.02; n=$((n + 1)); done\n"
           "    fi ;;\n"
           "esac\n"
           "exit 0\n";
    std::filesystem::permissions(fake, std::filesystem::perms(0755));

    relay_ =
        std::make_unique<Child>(std::vector<std::string>{binary("tools/varrelay/varrelay"), "--port", "0"},
                                dir_ / "relay.out", Child::Options{.err = dir_ / "relay.err"});
    ASSERT_TRUE(relay_->started());
    auto url = relay_->first_line(10s);
    ASSERT_TRUE(url) << relay_->err();
    relay_url_ = *url;
    auto server = testserver::TestServer::start({.relay_url = relay_url_});
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = std::move(*server);
    std::ofstream(dir_ / "xdg" / "varagent" / "agent.cfg")
        << "uuid = \"6f1c2a9e-0000-4000-8000-000000000042\"\n"
        << "server_node_id = \"" << server_->node_id().to_hex() << "\"\n";
  }

  void TearDown() override {
    // Stopped through the manager, which knows whether its process still
    // runs; a process it has not reaped yet is certainly the agent.
    if (service_running()) {
      systemctl("stop");
      if (!eventually([&] { return !service_running(); }, 10s)) {
        ::kill(static_cast<pid_t>(std::stoll(read_file(dir_ / "main"))), SIGKILL);
        eventually([&] { return !service_running(); }, 10s);
      }
    }
    // Every agent the manager ran was stopped with SIGTERM (by the
    // hand-over or just above) and had to end cleanly.
    std::istringstream statuses(read_file(dir_ / "statuses"));
    for (std::string status; std::getline(statuses, status);) {
      EXPECT_EQ(status, "0") << "an agent ended with this status after SIGTERM" << diagnostics();
    }
    EXPECT_EQ(crash_line(read_file(dir_ / "agent.out")), "") << diagnostics();
    if (server_) server_->stop();
    server_.reset();
    relay_.reset();
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }

  // Runs the fake service manager as the hand-over does, with the agent's
  // environment.
  void systemctl(const std::string& command) {
    Child c({(dir_ / "bin" / "systemctl").string(), command, "VarnelAgent"},
            dir_ / ("systemctl-" + command + ".out"),
            {.env = {{"XDG_CONFIG_HOME", (dir_ / "xdg").string()},
                     {"VARAGENT_RELAY_URL", relay_url_},
                     {"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"}},
             .err = dir_ / ("systemctl-" + command + ".err")});
    ASSERT_TRUE(c.wait(10s));
  }
  long long service_pid() {
    auto text = read_file(dir_ / "pid");
    return text.empty() ? -1 : std::stoll(text);
  }
  bool service_running() { return std::filesystem::exists(dir_ / "main"); }
  // The service's main process as it runs now.
  std::optional<platform::ProcessIdentity> service_process() {
    return service_running() ? platform::identify_process(service_pid()) : std::nullopt;
  }
  // Whether that process runs the file now installed as the executable (a
  // process started before the replacement runs the old, unlinked file).
  bool runs_installed_file(const std::optional<platform::ProcessIdentity>& process) {
    if (!alive(process)) return false;
    std::error_code ec;
    bool same = std::filesystem::equivalent("/proc/" + std::to_string(process->pid) + "/exe", exe_, ec);
    return !ec && same && alive(process);
  }
  std::string log_of(const std::string& name) {
    std::string all;
    std::error_code ec;
    for (auto& f : std::filesystem::directory_iterator(dir_ / "xdg" / "varagent" / "logs", ec)) {
      if (f.path().filename().string().starts_with(name + ".log")) all += read_file(f.path());
    }
    return all;
  }
  // The messages of a log in order (the text after the target).
  std::vector<std::string> messages_of(const std::string& name) {
    std::vector<std::string> out;
    std::istringstream in(log_of(name));
    static const std::regex line(R"(^\S+\s+\S+\s+\S+: (.*)$)");
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (std::regex_match(l, m, line)) out.push_back(m[1]);
    }
    return out;
  }
  bool announced_in(std::size_t session) {
    for (const auto& r : server_->received()) {
      if (r.session == session && r.packet &&
          std::holds_alternative<wire::msg::AgentAnnounce>(r.packet->payload)) {
        return true;
      }
    }
    return false;
  }
  std::string diagnostics() {
    return "\nagent log:\n" + log_of("varagent") + "\nupdate log:\n" + log_of("update") + "\ncalls:\n" +
           read_file(dir_ / "calls") + "\nagent output:\n" + read_file(dir_ / "agent.out");
  }

  std::filesystem::path dir_;
  std::filesystem::path exe_;
  Bytes original_;
  std::unique_ptr<Child> relay_;
  std::string relay_url_;
  std::unique_ptr<testserver::TestServer> server_;
};

TEST_F(SelfUpdate, ReplacesTheRunningAgentAndComesBack) {
  Bytes offered = original_;
  const std::string tail = "\nappended build marker " + std::to_string(std::random_device{}()) + "\n";
  offered.insert(offered.end(), tail.begin(), tail.end());
  server_->offer_update({.file = offered});

  systemctl("start");
  const auto old_pid = service_pid();
  const auto old_agent = service_process();
  ASSERT_TRUE(alive(old_agent));
  ASSERT_TRUE(server_->wait_for_sessions(1, 20s)) << diagnostics();

  // The new agent is the one that announces itself on a second session.
  ASSERT_TRUE(eventually([&] { return server_->sessions() >= 2 && announced_in(2); }, 90s)) << diagnostics();
  EXPECT_EQ(testserver::sha256(bytes_of(exe_)), testserver::sha256(offered));
  EXPECT_EQ(bytes_of(dir_ / "install" / "varagent.bak"), original_);
  EXPECT_FALSE(alive(old_agent));
  const auto new_agent = service_process();
  EXPECT_TRUE(alive(new_agent));
  EXPECT_NE(new_agent, old_agent);
  EXPECT_TRUE(runs_installed_file(new_agent)) << "the service runs the new executable" << diagnostics();
  // The updated agent asks again; its session removed the used download.
  ASSERT_TRUE(eventually([&] { return server_->update_sessions() >= 2; }, 20s)) << diagnostics();
  EXPECT_TRUE(
      eventually([&] { return !std::filesystem::exists(dir_ / "install" / "varagent.update"); }, 10s));

  const std::string target = exe_.string();
  const std::string source = (dir_ / "install" / "varagent.update").string();
  const std::string backup = (dir_ / "install" / "varagent.bak").string();
  const std::vector<std::string> expected = {
      "Updating binary: " + source + " => " + target,
      "Replacing binary " + target + " with " + source + " for service VarnelAgent",
      "Stopping service VarnelAgent",
      "Attempting to stop service: VarnelAgent",
      "Stop command sent to service 'VarnelAgent'",
      "Service reached target state: Stopped",
      "Service 'VarnelAgent' stop successfully. Waiting to ensure process exits...",
      "Waiting for process to stop",
      "Getting PID for service VarnelAgent, env \"" + std::to_string(old_pid) + "\"",
      "Process with PID " + std::to_string(old_pid) + " has stopped",
      "Backed up original binary to " + backup,
      "Copying new binary file into place: " + source + " => " + target,
      "Successfully replaced binary " + target,
      "Starting service VarnelAgent",
      "Attempting to start service: VarnelAgent",
      "Start command sent to service 'VarnelAgent'",
      "Service reached target state: Running",
      "Binary replacement completed successfully for service VarnelAgent",
  };
  auto got = messages_of("update");
  std::size_t at = 0;
  for (const auto& m : got) {
    if (at < expected.size() && m == expected[at]) ++at;
  }
  EXPECT_EQ(at, expected.size()) << "missing from the update log in order: "
                                 << (at < expected.size() ? expected[at] : "") << diagnostics();
  auto agent_log = log_of("varagent");
  EXPECT_NE(agent_log.find("Hashes match, initiating update"), std::string::npos);
  EXPECT_NE(agent_log.find("Spawning update process: " + source), std::string::npos);
}

TEST_F(SelfUpdate, RefusedDownloadsLeaveTheAgentAlone) {
  auto wrong = testserver::sha256(original_);
  wrong[0] ^= 0xFF;
  server_->offer_update({.file = original_, .hash = wrong});
  server_->offer_update({.file = original_, .cut_after = original_.size() / 2, .frame_size = 1 << 20});

  systemctl("start");
  const auto agent = service_process();
  ASSERT_TRUE(alive(agent));
  // The wrong digest keeps the session; the cut ends it and the loop comes
  // back on a new connection. Two downloads of the agent's own binary (large
  // in a sanitizer build) on a busy machine may take minutes.
  ASSERT_TRUE(eventually(
      [&] { return server_->update_sessions() >= 2 && server_->update_requests().size() >= 3; }, 240s))
      << diagnostics();
  auto agent_log = log_of("varagent");
  std::size_t mismatches = 0;
  for (std::size_t at = 0;
       (at = agent_log.find("Hashes do not match, deleting file", at)) != std::string::npos; ++at) {
    ++mismatches;
  }
  EXPECT_EQ(mismatches, 2u) << diagnostics();
  EXPECT_NE(agent_log.find("Failed to read update data after"), std::string::npos) << diagnostics();
  EXPECT_NE(agent_log.find("Update client error: "), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "install" / "varagent.update"));
  EXPECT_EQ(bytes_of(exe_), original_);
  EXPECT_EQ(service_process(), agent);
  EXPECT_TRUE(alive(agent));
  EXPECT_EQ(log_of("update"), "") << "no hand-over was started";
}

TEST_F(SelfUpdate, AFailedReplacementRollsBackAndTheOldAgentRunsAgain) {
  // The backup cannot be written: a folder holds its name.
  std::filesystem::create_directories(dir_ / "install" / "varagent.bak" / "occupied");
  Bytes offered = original_;
  offered.push_back('!');
  server_->offer_update({.file = offered});

  systemctl("start");
  const auto old_agent = service_process();
  ASSERT_TRUE(alive(old_agent));
  ASSERT_TRUE(
      eventually([&] { return log_of("update").find("Error replacing binary: ") != std::string::npos; }, 60s))
      << diagnostics();
  ASSERT_TRUE(eventually([&] { return server_->sessions() >= 2 && announced_in(2); }, 60s)) << diagnostics();
  EXPECT_EQ(bytes_of(exe_), original_);
  EXPECT_FALSE(alive(old_agent));
  const auto restarted = service_process();
  EXPECT_NE(restarted, old_agent);
  EXPECT_TRUE(runs_installed_file(restarted)) << diagnostics();
  auto update_log = messages_of("update");
  auto has = [&](const std::string& m) {
    return std::find(update_log.begin(), update_log.end(), m) != update_log.end();
  };
  EXPECT_TRUE(has("Starting service VarnelAgent again")) << diagnostics();
  EXPECT_TRUE(has("Error replacing binary: Is a directory")) << diagnostics();
}

}  // namespace
}  // namespace va::update
