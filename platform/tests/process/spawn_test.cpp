// The platform's start of a program, seen from the program: a group of its
// own, or a session of its own when asked (as the update's hand-over is).
#include "platform/src/process/spawn.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <sstream>
#include <string>

namespace va::platform {
namespace {

// Waits until `fd` is readable.
void wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 10000) < 0) {
  }
}

std::string read_all(int fd) {
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(Spawn, AGroupOrASessionOfItsOwn) {
  for (const bool new_session : {false, true}) {
    auto child = spawn_child({{"sh", "-c", "echo $$ $(cut -d' ' -f5,6 /proc/$$/stat)"}, new_session});
    ASSERT_TRUE(child) << child.error().message();
    wait_readable(child->start_fd);
    auto state = start_state(child->start_fd);
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(*state, StartState::Started);
    std::istringstream ids(read_all(child->stdout_fd));
    pid_t pid = 0, group = 0, session = 0;
    ids >> pid >> group >> session;
    EXPECT_EQ(pid, child->pid);
    EXPECT_EQ(group, child->pid) << new_session;
    EXPECT_EQ(session == child->pid, new_session) << "session " << session;
    wait_readable(child->pidfd);
    EXPECT_EQ(reap_child(child->pidfd), 0);
    for (int fd : {child->pidfd, child->stdout_fd, child->stderr_fd, child->start_fd}) ::close(fd);
  }
}

}  // namespace
}  // namespace va::platform
