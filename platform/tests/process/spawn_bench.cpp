// What one start of a program costs: the agent's start (spawn_child, the
// wait for the load, the exit and the reaping) beside posix_spawnp with the
// same set-up (pipes for the output, /dev/null for the input, a group of its
// own, default signals) and beside a fork of the process, from a process
// holding 50 MB of touched heap (VA_BENCH_HEAP_MB) as the agent does once at
// work. Each start runs /bin/true to its end. spawn_bench.sh runs it with
// the cores idle or busy and gives the ratio of the medians.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/src/process/spawn.hpp"

extern char** environ;

namespace {

std::size_t heap_bytes() {
  const char* mb = std::getenv("VA_BENCH_HEAP_MB");
  return static_cast<std::size_t>(mb && *mb ? std::atol(mb) : 50) << 20;
}

// Every page written: the memory counts as the agent's does.
std::vector<char> heap(heap_bytes(), 1);

void wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0) {
  }
}

void drain(int fd) {
  char buffer[256];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

void agent_start(benchmark::State& state) {
  for (auto _ : state) {
    auto child = va::platform::spawn_child({{"/bin/true"}, false});
    if (!child) {
      state.SkipWithError("spawn_child failed");
      return;
    }
    wait_readable(child->start_fd);
    benchmark::DoNotOptimize(va::platform::start_state(child->start_fd));
    drain(child->stdout_fd);
    drain(child->stderr_fd);
    wait_readable(child->pidfd);
    benchmark::DoNotOptimize(va::platform::reap_child(child->pidfd));
    for (int fd : {child->pidfd, child->stdout_fd, child->stderr_fd, child->start_fd}) ::close(fd);
  }
}

void posix_spawnp_start(benchmark::State& state) {
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  for (auto _ : state) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe2 failed");
      return;
    }
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
      state.SkipWithError("posix_spawnp failed");
      return;
    }
    drain(out[0]);
    drain(err[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    ::close(out[0]);
    ::close(err[0]);
  }
}

// The start as it was made before: a copy of the process that loads the
// program.
void fork_start(benchmark::State& state) {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  for (auto _ : state) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execve(argv[0], argv, environ);
      ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
  }
}

}  // namespace

BENCHMARK(agent_start)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(posix_spawnp_start)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(fork_start)->UseRealTime()->Unit(benchmark::kMicrosecond);
