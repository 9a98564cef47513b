// The hand-over process starts clean: its arguments, PID and EXE, no
// NOTIFY_SOCKET, standard streams on /dev/null, no inherited descriptor,
// no ignored or blocked signal, a session of its own, and it is reaped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/src/process/process.hpp"
#include "update/src/client/client.hpp"

namespace va::update {
namespace {

using namespace std::chrono_literals;

std::map<std::string, std::string> read_report(const std::filesystem::path& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto space = line.find_first_of(" \t");
    std::string key = line.substr(0, space);
    std::string value = space == std::string::npos ? "" : line.substr(line.find_first_not_of(" \t", space));
    if (out.contains(key))
      out[key] += "|" + value;
    else
      out[key] = value;
  }
  return out;
}

TEST(SpawnUpdateProcess, StartsTheChildClean) {
  auto report = std::filesystem::temp_directory_path() / ("va-spawn-" + std::to_string(::getpid()));
  std::filesystem::remove(report);
  ::setenv("PROBE_REPORT", report.c_str(), 1);
  ::setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
  ::setenv("PID", "stale", 1);
  // What a running agent has that the child must not get: SIGPIPE ignored, a
  // blocked signal and a descriptor without close-on-exec.
  auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);

  auto started = spawn_update_process(SPAWN_PROBE_PATH, {"update"});

  ::close(leaked);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  std::signal(SIGPIPE, old_pipe);
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("PID");
  ASSERT_TRUE(started) << started.error().message();

  for (int i = 0; i < 500 && !std::filesystem::exists(report); ++i) std::this_thread::sleep_for(10ms);
  auto r = read_report(report);
  std::filesystem::remove(report);
  EXPECT_EQ(r["arg"], "update");
  EXPECT_EQ(r["pid"], std::to_string(::getpid()));
  EXPECT_EQ(r["exe"], platform::current_executable().value().string());
  EXPECT_EQ(r["notify"], "<unset>");
  EXPECT_EQ(r["session_leader"], "yes");
  EXPECT_EQ(r["fds"], "0,1,2,");
  EXPECT_EQ(r["stream0"], "/dev/null");
  EXPECT_EQ(r["stream1"], "/dev/null");
  EXPECT_EQ(r["stream2"], "/dev/null");
  // Signals 1 to 31 (SIGPIPE among them) at their defaults; the C library
  // keeps its two internal real-time signals to itself.
  EXPECT_EQ(std::stoull(r["SigIgn:"], nullptr, 16) & 0x7FFFFFFFull, 0u) << r["SigIgn:"];
  EXPECT_EQ(r["SigBlk:"], "0000000000000000");

  // Reaped once it has ended: no zombie stays behind.
  long long child = std::stoll(r["self"]);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !std::filesystem::exists("/proc/" + std::to_string(child));
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST(SpawnUpdateProcess, AMissingProgramFails) {
  EXPECT_FALSE(spawn_update_process("/nonexistent/varagent.update", {"update"}));
  EXPECT_FALSE(spawn_update_process("", {"update"}));
}

TEST(ProcessTable, RunningEndedAndImpossibleIds) {
  EXPECT_TRUE(platform::process_running(::getpid()));
  for (long long id : {0LL, -1LL, -2147483648LL}) EXPECT_FALSE(platform::process_running(id)) << id;
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // Ended but not reaped yet: it counts as ended.
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = !platform::process_running(child);
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(platform::process_running(child));
}

// An id is only a name until the process ends; the identity (id and start
// time) stays with the process it was taken from.
TEST(ProcessTable, IdentityStaysWithItsProcess) {
  // Stable while the process works: no moving counter is taken for it.
  auto self = platform::identify_process(::getpid());
  ASSERT_TRUE(self);
  for (auto until = std::chrono::steady_clock::now() + 60ms; std::chrono::steady_clock::now() < until;) {
  }
  EXPECT_EQ(platform::identify_process(::getpid()), self);
  EXPECT_TRUE(platform::process_running(*self));

  // Another start time under the same id is another process.
  EXPECT_FALSE(platform::process_running(platform::ProcessIdentity{self->pid, self->start_time + 1}));
  EXPECT_FALSE(platform::process_running(platform::ProcessIdentity{self->pid, self->start_time - 1}));
  for (long long id : {0LL, -1LL}) EXPECT_FALSE(platform::identify_process(id)) << id;

  // A name that looks like the end of the name and a zombie's state.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_NAME, "x) Z 1 2 3 (", 0, 0, 0);
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  auto seen = platform::identify_process(child);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(platform::process_running(child));
  EXPECT_GE(seen->start_time, self->start_time);
  EXPECT_TRUE(platform::process_running(*seen));

  // Ended, reaped or not: neither the id nor the identity runs.
  ::kill(child, SIGKILL);
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = !platform::process_running(*seen);
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended);
  EXPECT_FALSE(platform::identify_process(child));
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(platform::process_running(*seen));
  EXPECT_FALSE(platform::identify_process(child));
}

}  // namespace
}  // namespace va::update
