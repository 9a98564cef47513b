// The hand-over with a fake service manager: service control and its waits,
// the process id from PID or from the manager's MainPID answer, the wait for
// the old process, the replacement with its backup, the rollback after a
// failure and the refusal of a foreign EXE.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "core/src/log/log.hpp"
#include "platform/src/files/files.hpp"
#include "update/src/handover/handover.hpp"

namespace va::update {
namespace {

using namespace std::chrono_literals;
using platform::ServiceState;

// Reads the whole file as a string; a missing file gives an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A service manager in memory. A stop or start moves the service through the
// pending state for `pending_polls` queries; failures can be planted.
class FakeServices : public platform::ServiceManager {
 public:
  // Each query counts down pending_left and switches to the settled state when it reaches zero.
  // With pending_polls = 2, after a stop the first query still reports StopPending and the second
  // reports Stopped.
  std::expected<ServiceState, platform::ServiceManagerError> query(const std::string& service) override {
    calls.push_back("query " + service);
    if (fail_query) return std::unexpected(platform::ServiceManagerError("show failed"));
    if (pending_left > 0 && --pending_left == 0) state = settle;
    return state;
  }
  // The front of start_failures decides this start: true refuses it and leaves the state alone,
  // while false or an empty queue lets it through. on_start runs only for a start that goes
  // through, and before the state moves.
  std::expected<void, platform::ServiceManagerError> start(const std::string& service) override {
    calls.push_back("start " + service);
    if (!start_failures.empty() && start_failures.front()) {
      start_failures.pop_front();
      return std::unexpected(platform::ServiceManagerError("start refused"));
    }
    if (!start_failures.empty()) start_failures.pop_front();
    if (on_start) on_start();
    // With never_runs set, the service stays StartPending forever, so any wait for Running times
    // out.
    move(ServiceState::StartPending, never_runs ? ServiceState::StartPending : ServiceState::Running);
    return {};
  }
  std::expected<void, platform::ServiceManagerError> stop(const std::string& service) override {
    calls.push_back("stop " + service);
    if (fail_stop) return std::unexpected(platform::ServiceManagerError("stop refused"));
    // on_stop runs before the state moves, while the call is still in progress.
    if (on_stop) on_stop();
    move(ServiceState::StopPending, ServiceState::Stopped);
    return {};
  }
  // Returns the planted answer. The default error means the PID lookup fails unless a test
  // supplies output.
  std::expected<platform::ProgramOutput, std::error_code> show_main_pid(const std::string& service) override {
    calls.push_back("show-main-pid " + service);
    return main_pid;
  }

  ServiceState state = ServiceState::Running;
  // How many queries a stop or start stays pending before it settles.
  int pending_polls = 2;
  bool fail_query = false;
  bool fail_stop = false;
  bool never_runs = false;
  std::deque<bool> start_failures;  // true: that start request fails
  std::function<void()> on_start;
  std::function<void()> on_stop;
  std::expected<platform::ProgramOutput, std::error_code> main_pid =
      std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  std::vector<std::string> calls;

 private:
  // Arms the pending countdown: the state is pending now and becomes final_state after
  // pending_polls queries.
  void move(ServiceState pending, ServiceState final_state) {
    state = pending;
    settle = final_state;
    pending_left = pending_polls;
  }
  ServiceState settle = ServiceState::Running;
  // Zero means no transition is waiting to settle.
  int pending_left = 0;
};

// Polls every 10 ms and gives up after one second, so timeout cases end quickly.
HandoverOptions fast() {
  HandoverOptions o;
  o.poll = 10ms;
  o.limit = 1s;
  return o;
}

class Handover : public ::testing::Test {
 protected:
  // PID and EXE are cleared before and after each test, because the hand-over reads both from the
  // environment.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("va-handover-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    target_ = dir_ / "varagent";
    source_ = dir_ / "varagent.update";
    backup_ = dir_ / "varagent.bak";
    ::unsetenv("PID");
    ::unsetenv("EXE");
  }
  void TearDown() override {
    ::unsetenv("PID");
    ::unsetenv("EXE");
    std::filesystem::remove_all(dir_);
  }
  // Sets the mode explicitly, since later checks compare permissions and the replacement must keep
  // 0755.
  void write(const std::filesystem::path& path, const std::string& text, std::filesystem::perms mode) {
    std::ofstream(path, std::ios::binary) << text;
    std::filesystem::permissions(path, mode);
  }
  // An empty target returns the records of every target.
  std::vector<std::string> messages(std::string_view target = {}) {
    std::vector<std::string> out;
    for (auto& e : capture_.sink().entries()) {
      if (target.empty() || e.target == target) out.push_back(e.message);
    }
    return out;
  }
  // Sorted names, so the folder's content compares against a fixed list.
  std::vector<std::string> folder() {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  log::ScopedCapture capture_{log::Level::Info};
  FakeServices services_;
  std::filesystem::path dir_, target_, source_, backup_;
};

// Accepts one optional sign and decimal digits within the 32-bit range. An empty string, a lone
// sign, letters, leading spaces and out-of-range values each give their own error text.
TEST(ParsePid, DecimalWithAnOptionalSign) {
  struct Case {
    std::string text;
    std::expected<std::int32_t, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"1234", 1234},
      {"+17", 17},
      {"-5", -5},
      {"0", 0},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"", std::unexpected("cannot parse integer from empty string")},
      {"+", std::unexpected("invalid digit found in string")},
      {"12a", std::unexpected("invalid digit found in string")},
      {" 12", std::unexpected("invalid digit found in string")},
      {"2147483648", std::unexpected("number too large to fit in target type")},
      {"-2147483649", std::unexpected("number too small to fit in target type")},
      {"99999999999999999999999", std::unexpected("number too large to fit in target type")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pid(c.text), c.expected) << "'" << c.text << "'";
}

// A nonzero status is a failure. A zero id, an empty value, empty output or a missing "MainPID="
// all mean "no running process". Spaces around the value are trimmed, and a negative id is passed
// through.
TEST(MainPidOutput, ReadsTheManagersAnswer) {
  struct Case {
    int status;
    std::string output;
    std::expected<std::int32_t, std::string> expected;
  };
  const std::string none = "Service VarnelAgent has no running process";
  const std::vector<Case> cases = {
      {0, "MainPID=4242\n", 4242},
      {0, "  MainPID=  77 \n", 77},
      {0, "MainPID=+9", 9},
      {0, "MainPID=0\n", std::unexpected(none)},
      {0, "MainPID=\n", std::unexpected(none)},
      {0, "", std::unexpected(none)},
      {0, "4242\n", std::unexpected(none)},  // no "MainPID=": counts as empty
      {0, "MainPID 4242", std::unexpected(none)},
      {0, "MainPID=abc",
       std::unexpected("Invalid PID format for service VarnelAgent: invalid digit found in string")},
      {0, "MainPID=-3", -3},
      {1, "MainPID=4242", std::unexpected("Failed to get PID for service VarnelAgent")},
  };
  for (const auto& c : cases) {
    auto pid = main_pid_from_output("VarnelAgent", {c.status, c.output});
    auto got = pid ? std::expected<std::int32_t, std::string>(*pid)
                   : std::expected<std::int32_t, std::string>(std::unexpected(pid.error().display()));
    EXPECT_EQ(got, c.expected) << "'" << c.output << "' status " << c.status;
  }
}

TEST_F(Handover, ControlServiceFromEachState) {
  struct Case {
    ServiceAction action;
    ServiceState from;
    std::vector<std::string> calls;  // beyond the queries
    std::string record;
  };
  const std::vector<Case> cases = {
      {ServiceAction::Stop, ServiceState::Stopped, {}, "Service 'VarnelAgent' is already stop"},
      {ServiceAction::Stop,
       ServiceState::StopPending,
       {},
       "Service 'VarnelAgent' is already in the process of stop"},
      {ServiceAction::Stop,
       ServiceState::Running,
       {"stop VarnelAgent"},
       "Service 'VarnelAgent' stop successfully. Waiting to ensure process exits..."},
      {ServiceAction::Stop,
       ServiceState::Paused,
       {"stop VarnelAgent"},
       "Stop command sent to service 'VarnelAgent'"},
      {ServiceAction::Start, ServiceState::Running, {}, "Service 'VarnelAgent' is already start"},
      {ServiceAction::Start,
       ServiceState::StartPending,
       {},
       "Service 'VarnelAgent' is already in the process of start"},
      {ServiceAction::Start,
       ServiceState::Stopped,
       {"start VarnelAgent"},
       "Service 'VarnelAgent' start successfully. Waiting to ensure process exits..."},
  };
  for (const auto& c : cases) {
    FakeServices services;
    services.state = c.from;
    // Calling stop, and start as well for StartPending, arms the fake's countdown so that the
    // service settles two queries later. Clearing calls afterwards leaves only what
    // control_service sends.
    if (c.from == ServiceState::StopPending || c.from == ServiceState::StartPending) {
      // Settles after two more looks.
      services.stop("x");
      if (c.from == ServiceState::StartPending) services.start("x");
      services.calls.clear();
    }
    capture_.sink().clear();
    // A service that is already in the target state, or moving towards it, gets no command. A
    // running or paused service gets one, and each case logs its own record.
    auto done = control_service(services, "VarnelAgent", c.action, fast());
    ASSERT_TRUE(done) << done.error().display();
    std::vector<std::string> sent;
    for (auto& call : services.calls) {
      if (!call.starts_with("query")) sent.push_back(call);
    }
    EXPECT_EQ(sent, c.calls) << c.record;
    EXPECT_EQ(capture_.sink().count(c.record, kServiceTarget), 1u) << c.record;
    EXPECT_EQ(messages(kServiceTarget).front(),
              std::string("Attempting to ") + std::string(action_text(c.action)) + " service: VarnelAgent");
  }
}

TEST_F(Handover, ServiceWaitRecordsEveryStateAndTimesOut) {
  // After the stop, the first query of the wait sees StopPending and the second sees Stopped. The
  // wait records both states and then the arrival.
  services_.stop("VarnelAgent");
  services_.calls.clear();
  ASSERT_TRUE(wait_for_service_state(services_, "VarnelAgent", ServiceState::Stopped, fast()));
  EXPECT_EQ(messages(kServiceTarget),
            (std::vector<std::string>{"Current state: StopPending", "Current state: Stopped",
                                      "Service reached target state: Stopped"}));

  // With never_runs, the service never leaves StartPending, so the start's wait hits the
  // one-second limit.
  services_.never_runs = true;
  services_.state = ServiceState::Stopped;
  auto started = control_service(services_, "VarnelAgent", ServiceAction::Start, fast());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(), "Timeout waiting for service to reach state: Running");
}

TEST_F(Handover, ServiceManagerFailuresCarryTheirStep) {
  // Each failing step names itself in the error: the status query, the stop command, then the
  // start command.
  services_.fail_query = true;
  auto q = control_service(services_, "VarnelAgent", ServiceAction::Stop, fast());
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().display(), "Failed to query service status: IO error in winapi call: show failed");

  services_.fail_query = false;
  services_.fail_stop = true;
  auto s = control_service(services_, "VarnelAgent", ServiceAction::Stop, fast());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "Failed to send stop command: IO error in winapi call: stop refused");

  services_.state = ServiceState::Stopped;
  // The service is stopped, so the Start action sends a start, and the first one is refused.
  services_.start_failures = {true};
  auto t = control_service(services_, "VarnelAgent", ServiceAction::Start, fast());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().display(), "Failed to send start command: IO error in winapi call: start refused");
}

TEST_F(Handover, ProcessWaitWithoutAUsableId) {
  struct Case {
    std::optional<std::string> pid_env;
    std::expected<platform::ProgramOutput, std::error_code> main_pid;
    std::string env_shown;
    std::string reason;
  };
  // An unparsable PID is used without asking the manager. A missing PID falls back to the manager,
  // and every failure of that lookup is treated as "already stopped", so the wait succeeds.
  const std::vector<Case> cases = {
      {"abc", platform::ProgramOutput{0, "MainPID=1"}, "\"abc\"",
       "Invalid PID format from environment: invalid digit found in string"},
      {std::nullopt, std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory)),
       "not present", "No such file or directory"},
      {std::nullopt, platform::ProgramOutput{0, "MainPID=0\n"}, "not present",
       "Service VarnelAgent has no running process"},
      {std::nullopt, platform::ProgramOutput{3, ""}, "not present",
       "Failed to get PID for service VarnelAgent"},
  };
  for (const auto& c : cases) {
    if (c.pid_env)
      ::setenv("PID", c.pid_env->c_str(), 1);
    else
      ::unsetenv("PID");
    services_.main_pid = c.main_pid;
    services_.calls.clear();
    capture_.sink().clear();
    ASSERT_TRUE(wait_for_process_exit("VarnelAgent", services_, fast())) << c.reason;
    EXPECT_EQ(capture_.sink().count("Getting PID for service VarnelAgent, env " + c.env_shown), 1u)
        << c.reason;
    EXPECT_EQ(capture_.sink().count("Could not get PID for service VarnelAgent: " + c.reason +
                                    ", assuming already stopped"),
              1u)
        << c.reason;
    // The manager is asked only when PID is missing.
    EXPECT_EQ(services_.calls.size(), c.pid_env ? 0u : 1u) << c.reason;
    if (!c.pid_env) {
      EXPECT_EQ(capture_.sink().count("Failed to get PID from environment: environment variable not found"),
                1u);
    }
  }
}

TEST_F(Handover, ProcessWaitFollowsTheOldProcess) {
  // Ended already: the first look says so.
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  ::setenv("PID", std::to_string(ended).c_str(), 1);
  ASSERT_TRUE(wait_for_process_exit("VarnelAgent", services_, fast()));
  EXPECT_EQ(capture_.sink().count("Process with PID " + std::to_string(ended) + " has stopped"), 1u);

  // Found through the manager, alive for a while.
  ::unsetenv("PID");
  // The child lives about 300 ms. A wait of at least 250 ms shows the loop kept polling until the
  // child ended, even though it had not been reaped yet.
  pid_t alive = ::fork();
  if (alive == 0) {
    ::usleep(300'000);
    ::_exit(0);
  }
  services_.main_pid = platform::ProgramOutput{0, "MainPID=" + std::to_string(alive) + "\n"};
  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for_process_exit("VarnelAgent", services_, fast()));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 250ms);
  ::waitpid(alive, nullptr, 0);

  // Still there after the limit.
  ::setenv("PID", std::to_string(::getpid()).c_str(), 1);
  auto timed_out = wait_for_process_exit("VarnelAgent", services_, fast());
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().display(),
            "Timeout waiting for process " + std::to_string(::getpid()) + " (service VarnelAgent) to stop");
}

// The old agent ends and its id goes to another process: the wait must not
// take that stranger for the old agent.
TEST_F(Handover, ProcessWaitFollowsTheNotedProcessNotItsId) {
  // Paused until killed at the end, so it keeps running through every case.
  pid_t other = ::fork();
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  ::setenv("PID", std::to_string(other).c_str(), 1);
  auto now = platform::identify_process(other);
  ASSERT_TRUE(now);
  const auto shown = "Process with PID " + std::to_string(other) + " has stopped";
  struct Case {
    const char* name;
    std::optional<OldProcess> noted;
    bool waits;
  };
  // A note whose identity differs from the process now under PID, or that found no process when
  // taken, means the old agent has already ended. A note for another id, or no note at all, makes
  // the wait follow PID.
  const std::vector<Case> cases = {
      {"noted with another start time",
       OldProcess{other, platform::ProcessIdentity{other, now->start_time + 7}}, false},
      {"noted when no process had that id", OldProcess{other, std::nullopt}, false},
      {"noted as it runs now", OldProcess{other, now}, true},
      {"noted under another id", OldProcess{other + 1, std::nullopt}, true},
      {"nothing noted", std::nullopt, true},
  };
  for (const auto& c : cases) {
    capture_.sink().clear();
    auto done = wait_for_process_exit("VarnelAgent", services_, fast(), c.noted);
    // Waiting cases end in a timeout after the one-second limit, because the child never exits on
    // its own.
    EXPECT_EQ(!done, c.waits) << c.name;
    EXPECT_EQ(capture_.sink().count(shown), c.waits ? 0u : 1u) << c.name;
  }
  // Taken from PID while the process runs, and only from a valid PID.
  EXPECT_EQ(note_old_process()->identity, now);
  EXPECT_EQ(note_old_process()->pid, other);
  ::setenv("PID", "12x", 1);
  EXPECT_FALSE(note_old_process());
  ::unsetenv("PID");
  EXPECT_FALSE(note_old_process());
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  ::setenv("PID", std::to_string(other).c_str(), 1);
  ASSERT_TRUE(note_old_process());
  EXPECT_FALSE(note_old_process()->identity);
}

// The same through the whole replacement, with a real stranger: in a process
// id namespace of its own (root only), where ids are handed out in order and
// a /proc of its own shows them, the old agent ends at the stop and the next
// process started gets its id.
TEST_F(Handover, AStrangerGivenTheOldAgentsIdIsNotWaitedFor) {
  if (::geteuid() != 0) GTEST_SKIP() << "a process id namespace needs root";
  write(target_, "old build", std::filesystem::perms(0755));
  write(source_, "new build", std::filesystem::perms(0755));
  // The namespace's first process reports the outcome through its exit status.
  enum : int { kReplaced = 0, kFailed = 1, kNoStranger = 2, kNoNamespace = 3 };
  // Runs as the namespace's first process; its exit status is the outcome.
  auto scenario = [&]() -> int {
    // Mounts are made private and a fresh /proc is mounted, so /proc lists the namespace's own
    // ids. Failure means the namespace is unavailable, and the test skips.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
      return kNoNamespace;
    pid_t old_agent = ::fork();
    if (old_agent == 0) {
      ::pause();
      ::_exit(0);
    }
    ::setenv("PID", std::to_string(old_agent).c_str(), 1);
    pid_t stranger = -1;
    FakeServices services;
    // Runs during the stop: the old agent dies, and the next fork is steered to reuse its id. With
    // 100 ticks per second, the sleep is 2000 / 100 + 1 = 21 ms.
    services.on_stop = [&] {
      ::kill(old_agent, SIGKILL);
      ::waitpid(old_agent, nullptr, 0);
      // Start times count in clock ticks, and this old agent started only
      // moments ago (a real one has run far longer): let two ticks pass, so
      // that the stranger does not share its start time as well as its id.
      std::this_thread::sleep_for(std::chrono::milliseconds(2000 / ::sysconf(_SC_CLK_TCK) + 1));
      // The kernel hands out the next id after the one written here, so the following fork
      // receives old_agent.
      std::ofstream("/proc/sys/kernel/ns_last_pid") << old_agent - 1;
      stranger = ::fork();
      if (stranger == 0) {
        ::pause();
        ::_exit(0);
      }
    };
    auto done = replace_binary(target_.string(), source_, "VarnelAgent", services, fast());
    // If the id was not reused, the scenario proves nothing, and that is reported separately.
    if (stranger != old_agent) return kNoStranger;
    // Success requires the replacement to finish with the new content; waiting on the stranger
    // would have run into the timeout instead.
    return done && read_file(target_) == "new build" ? kReplaced : kFailed;
  };
  // unshare puts only later children into the new id namespace, so the next fork becomes its first
  // process with id 1.
  pid_t outer = ::fork();
  if (outer == 0) {
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(kNoNamespace);
    pid_t first = ::fork();
    if (first == 0) ::_exit(scenario());
    int status = 0;
    ::waitpid(first, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : kFailed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(outer, &status, 0), outer);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no process id namespace here";
  ASSERT_NE(WEXITSTATUS(status), kNoStranger) << "the stranger did not get the old agent's id";
  EXPECT_EQ(WEXITSTATUS(status), kReplaced) << "the hand-over waited for the stranger";
}

// The fake has no PID and no manager answer, so the process wait assumes the old agent is stopped
// and the sequence runs through without delay.
TEST_F(Handover, ReplacesTheBinaryKeepingABackup) {
  write(target_, "old build", std::filesystem::perms(0755));
  write(source_, "new build", std::filesystem::perms(0755));
  auto done = replace_binary(target_.string(), source_, "VarnelAgent", services_, fast());
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(read_file(target_), "new build");
  EXPECT_EQ(read_file(backup_), "old build");
  EXPECT_EQ(read_file(source_), "new build") << "the source is left in place";
  struct stat st {};
  ::stat(target_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Only the three named files remain, so any temporary file used for the copy was renamed or
  // removed.
  EXPECT_EQ(folder(), (std::vector<std::string>{"varagent", "varagent.bak", "varagent.update"}))
      << "no temporary file stays behind";
  const std::string t = target_.string(), s = source_.string(), b = backup_.string();
  EXPECT_EQ(
      messages(kProcessTarget),
      (std::vector<std::string>{
          "Replacing binary " + t + " with " + s + " for service VarnelAgent",
          "Stopping service VarnelAgent",
          "Waiting for process to stop",
          "Getting PID for service VarnelAgent, env not present",
          "Failed to get PID from environment: environment variable not found",
          "Could not get PID for service VarnelAgent: No such file or directory, assuming already stopped",
          "Backed up original binary to " + b,
          "Copying new binary file into place: " + s + " => " + t,
          "Successfully replaced binary " + t,
          "Starting service VarnelAgent",
          "Binary replacement completed successfully for service VarnelAgent",
      }));
}

// With no target file there is nothing to back up. The service is already stopped, so no stop is
// sent.
TEST_F(Handover, WithoutATargetNoBackupIsMade) {
  write(source_, "new build", std::filesystem::perms(0755));
  services_.state = ServiceState::Stopped;
  ASSERT_TRUE(replace_binary(target_.string(), source_, "VarnelAgent", services_, fast()));
  EXPECT_EQ(read_file(target_), "new build");
  EXPECT_FALSE(std::filesystem::exists(backup_));
  EXPECT_EQ(capture_.sink().count("Service 'VarnelAgent' is already stop"), 1u);
}

TEST_F(Handover, AFailedStepStartsTheServiceAgainWithTheOldBinary) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  // A missing source, a non-empty directory sitting on the backup path, and a directory in place
  // of the source. Each fails after the stop.
  const std::vector<Case> cases = {
      {"missing source", [&] { std::filesystem::remove(source_); },
       "Source file does not exist: " + source_.string()},
      {"backup impossible", [&] { std::filesystem::create_directories(backup_ / "occupied"); },
       "Is a directory"},
      {"source unreadable as a file",
       [&] {
         std::filesystem::remove(source_);
         std::filesystem::create_directories(source_);
       },
       "Is a directory"},
  };
  for (const auto& c : cases) {
    // The folder is rebuilt for each case, so one case's arrangement cannot affect the next.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    write(target_, "old build", std::filesystem::perms(0755));
    write(source_, "new build", std::filesystem::perms(0755));
    c.arrange();
    FakeServices services;
    auto done = replace_binary(target_.string(), source_, "VarnelAgent", services, fast());
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().display(), c.error) << c.name;
    EXPECT_EQ(read_file(target_), "old build") << c.name;
    // Whatever failed, the service is started once more and runs the old build.
    EXPECT_EQ(services.state, ServiceState::Running) << c.name;
    EXPECT_EQ(std::count(services.calls.begin(), services.calls.end(), "start VarnelAgent"), 1) << c.name;
  }
}

TEST_F(Handover, AFailedStartRestoresTheBackupAndStartsAgain) {
  write(target_, "old build", std::filesystem::perms(0755));
  write(source_, "new build", std::filesystem::perms(0755));
  // The first start is refused and the second goes through.
  services_.start_failures = {true, false};
  std::string running_at_start;
  // on_start runs only for a start that goes through, so this captures what the second start ran.
  services_.on_start = [&] { running_at_start = read_file(target_); };
  auto done = replace_binary(target_.string(), source_, "VarnelAgent", services_, fast());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().display(), "Failed to send start command: IO error in winapi call: start refused");
  EXPECT_EQ(read_file(target_), "old build");
  EXPECT_EQ(running_at_start, "old build") << "the second start runs the restored binary";
  EXPECT_EQ(services_.state, ServiceState::Running);
  auto all = messages(kProcessTarget);
  auto at = [&](const std::string& m) { return std::find(all.begin(), all.end(), m) - all.begin(); };
  // The order is: replaced, then restored from the backup, then started again. The last check only
  // confirms the "again" record exists.
  EXPECT_LT(at("Successfully replaced binary " + target_.string()),
            at("Restored original binary from " + backup_.string()));
  EXPECT_LT(at("Restored original binary from " + backup_.string()),
            at("Starting service VarnelAgent again"));
  EXPECT_LT(at("Starting service VarnelAgent again"), static_cast<std::ptrdiff_t>(all.size()));
}

TEST_F(Handover, AStopThatNeverEndsStillLeavesTheServiceRunning) {
  write(target_, "old build", std::filesystem::perms(0755));
  write(source_, "new build", std::filesystem::perms(0755));
  // With the stop refused, the replacement is abandoned. The service is still running, so the
  // restart finds it already started.
  services_.fail_stop = true;
  auto done = replace_binary(target_.string(), source_, "VarnelAgent", services_, fast());
  ASSERT_FALSE(done);
  EXPECT_EQ(read_file(target_), "old build");
  EXPECT_EQ(capture_.sink().count("Service 'VarnelAgent' is already start"), 1u);
}

TEST_F(Handover, UpdateCommandChecksItsEnvironment) {
  write(target_, "old build", std::filesystem::perms(0755));
  write(source_, "new build", std::filesystem::perms(0755));
  auto options = fast();
  // options.executable reports the source path as the running executable.
  options.executable = [this] { return std::expected<std::filesystem::path, std::error_code>(source_); };

  // Without EXE, the command fails before doing anything.
  auto missing = update_command(services_, options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "EXE environment variable is not set");

  // An EXE elsewhere: its ".update" is not this process's executable.
  auto other = dir_ / "other";
  write(other, "someone else", std::filesystem::perms(0755));
  ::setenv("EXE", other.c_str(), 1);
  // EXE plus ".update" must be the running executable; otherwise the command refuses before any
  // service call.
  auto refused = update_command(services_, options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Refusing to replace " + other.string() + ": " +
                                           (dir_ / "other.update").string() +
                                           " is not the running executable");
  EXPECT_EQ(read_file(other), "someone else");
  EXPECT_TRUE(services_.calls.empty()) << "nothing was stopped";

  ::setenv("EXE", target_.c_str(), 1);
  // With EXE pointing at the target, its ".update" file matches the executable, and the
  // replacement goes ahead.
  auto done = update_command(services_, options);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(read_file(target_), "new build");
  EXPECT_EQ(capture_.sink().count("Updating binary: " + source_.string() + " => " + target_.string(),
                                  kCommandsTarget),
            1u);

  // A failure is logged once by the command.
  std::filesystem::remove(source_);
  // The reported executable no longer matches EXE plus ".update", so the command fails.
  options.executable = [this] {
    return std::expected<std::filesystem::path, std::error_code>(dir_ / "gone");
  };
  auto gone = update_command(services_, options);
  ASSERT_FALSE(gone);
}

TEST(CopyAtomically, LeavesTheDestinationWholeOrUntouched) {
  auto dir = std::filesystem::temp_directory_path() / ("va-copy-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "to") << "before";
  bool renamed = true;
  // A failed copy leaves the destination as it was and reports that no rename happened.
  auto ec = platform::copy_file_atomically(dir / "missing", dir / "to", &renamed);
  EXPECT_TRUE(ec);
  EXPECT_FALSE(renamed);
  EXPECT_EQ(read_file(dir / "to"), "before");
  std::string big(3'000'000, 'z');
  std::ofstream(dir / "from") << big;
  // A 3,000,000-byte copy replaces the destination by a rename. Only "from" and "to" remain
  // afterwards.
  ec = platform::copy_file_atomically(dir / "from", dir / "to", &renamed);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(renamed);
  EXPECT_EQ(read_file(dir / "to"), big);
  std::size_t files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 2u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace va::update
