// The test children themselves, where a test relies on the system: a child
// the test stops with SIGSTOP must stay stopped until the test continues it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/tests/support/child.hpp"

namespace va::test {
namespace {

using namespace std::chrono_literals;

// The state letter of /proc/PID/stat ('T' when stopped), or 0 when gone.
char state_of(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// What a test run in the background sees: the process that started the test
// (A, leader of the group) ends while the test (B, in A's group) holds a
// stopped child (S). With A gone nothing ties the group to the session, and
// the system continues every stopped process in it. Gives S's state a moment
// after A's end; S and B are killed afterwards.
char state_after_the_group_is_orphaned(bool own_process_group, const TempDir& dir) {
  int to_test[2];
  int to_leader[2];
  if (::pipe(to_test) != 0 || ::pipe(to_leader) != 0) return 0;
  const pid_t leader = ::fork();
  if (leader == 0) {
    ::setpgid(0, 0);
    const pid_t test = ::fork();
    if (test == 0) {
      Child stopped({"sleep", "60"}, dir.path() / "sleep.out", {.own_process_group = own_process_group});
      stopped.signal(SIGSTOP);
      for (int i = 0; i < 500 && state_of(stopped.pid()) != 'T'; ++i) std::this_thread::sleep_for(10ms);
      const pid_t pid = stopped.pid();
      (void)!::write(to_test[1], &pid, sizeof pid);
      (void)!::write(to_leader[1], "x", 1);
      ::pause();  // killed by the test, the child with it
      ::_exit(0);
    }
    char ready;
    (void)!::read(to_leader[0], &ready, 1);
    ::_exit(0);
  }
  pid_t stopped = -1;
  (void)!::read(to_test[0], &stopped, sizeof stopped);
  int status = 0;
  ::waitpid(leader, &status, 0);
  char state = state_of(stopped);
  for (int i = 0; i < 50 && state == 'T'; ++i) {
    std::this_thread::sleep_for(10ms);
    state = state_of(stopped);
  }
  // B ends first (with A gone the system reaps it), then its child.
  ::kill(-leader, SIGKILL);
  ::kill(stopped, SIGKILL);
  for (int fd : {to_test[0], to_test[1], to_leader[0], to_leader[1]}) ::close(fd);
  return state;
}

TEST(Child, AStoppedChildOfItsOwnGroupStaysStoppedWhenTheTestsGroupIsOrphaned) {
  TempDir dir;
  // In the test's group, the child is continued (or ended by the SIGHUP that
  // comes first): the fault the option avoids. A system that keeps the group
  // tied (a subreaper in the session) shows nothing to test here.
  const char shared = state_after_the_group_is_orphaned(false, dir);
  if (shared == 'T') GTEST_SKIP() << "the system did not continue the stopped child of an orphaned group";
  EXPECT_EQ(state_after_the_group_is_orphaned(true, dir), 'T') << "stopped until the test continues it";
}

}  // namespace
}  // namespace va::test
