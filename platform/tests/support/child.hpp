// Helpers for tests that start programs: a child process whose output goes
// to files, killed and reaped when the object ends; a temporary folder
// removed with its contents; a free loopback port; whether a program is
// installed; a file's bytes; a folder's names; the process's memory figures. Every module's live tests use
// these (library va_test_support).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace va::test {

// The whole file, or an empty text when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Whether this build runs under a sanitizer, where the memory figures say
// nothing of what the code keeps (the quarantine holds freed blocks, shadow
// pages grow with every page touched): bounds on them are checked in the
// plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
// How many times longer heavy work (copying and allocating hundreds of
// MiB) takes under a sanitizer: for the time-outs of such work, never for
// a bound a test is about.
inline constexpr int kSanitizerSlowdown = kSanitizedBuild ? 5 : 1;

// The CPU this process has used so far (user and system), in seconds.
double process_cpu_seconds();

// A "<field>:" line of /proc/self/status in KiB (VmRSS, VmHWM, ...), or
// nothing when it cannot be read.
std::optional<long> status_kb(std::string_view field);

// The names in a folder, sorted (so that a leftover file shows in a
// comparison).
std::vector<std::string> file_names(const std::filesystem::path& dir);

// The first line of `output` that tells of a crash (the panic handler's
// report, a fatal signal, the C library's heap checks, a sanitizer's report);
// empty when there is none. A stop that ends with status 0 but wrote one of
// these still failed.
std::string crash_line(const std::string& output);

// Whether `name` (a path, or a name searched in PATH) can be run.
bool have_program(const std::string& name);

// The system's Python interpreter when there is one (quicker to start than
// a shim), else "python3" from PATH.
std::string python();

// Whether a thread of process `pid` is blocked in a system call on the file
// at `path` now: opening it (openat), or reading or writing a descriptor
// open on it; as /proc/<pid>/task/<tid>/syscall shows each thread's call
// (this process's own threads, or a child's). For a test that must act
// while a thread is inside such a call, not merely on its way there.
bool blocked_on(pid_t pid, const std::filesystem::path& path);

// One process as /proc/<pid>/stat shows it.
struct ProcessStat {
  pid_t pid = 0;
  char state = 0;  // R, S, D (uninterruptible wait), Z (zombie), ...
  pid_t parent = 0;
  pid_t group = 0;
};
// Every process of the system now (one that ends meanwhile is left out).
std::vector<ProcessStat> process_table();

// A port on 127.0.0.1 that was free a moment ago.
uint16_t free_port();
uint16_t free_udp_port();

// A TCP socket on 127.0.0.1 that listens and never accepts: the kernel
// completes handshakes and takes bytes until its buffers fill, and nobody
// ever answers.
struct SilentListener {
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int fd = -1;
  uint16_t port = 0;
};

// A temporary folder, removed with its contents at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// How a Child is started (a class of its own: a nested one cannot be a
// defaulted argument of its enclosing class under g++ 12).
struct ChildOptions {
  // Set on top of this process's environment.
  std::map<std::string, std::string> env = {};
  // Where standard error goes; empty: into the standard output's file.
  std::filesystem::path err = {};
  // A process group of its own, for a child the test stops with SIGSTOP:
  // when the group of the test's process is orphaned (whoever started the
  // test in the background ends), the system continues every stopped
  // process of that group (SIGHUP, then SIGCONT), which would end the stop
  // at a moment of its own. A group whose only member is the child stays
  // tied to the test's process, its parent, and is left alone.
  bool own_process_group = false;
};

// A program started with posix_spawn (argv[0] searched in PATH), standard
// input from /dev/null, no signal blocked whatever the starting thread
// blocks. Killed (SIGKILL) and reaped when the object ends.
class Child {
 public:
  using Options = ChildOptions;

  Child(std::vector<std::string> argv, std::filesystem::path out, Options options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int sig);
  // Kills the child and reaps it.
  void stop();
  // The exit status (128 + signal when killed), or nullopt while it runs
  // after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Waits for the end without a limit (and without polling, for timing it).
  int wait();

  std::string out() const { return read_file(out_); }
  std::string err() const { return err_.empty() ? std::string() : read_file(err_); }
  // Waits for the first line of standard output (without its line feed). The
  // limits are generous: a peer starting on a machine busy with builds can take
  // seconds, and they only matter when the peer never answers.
  std::optional<std::string> first_line(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Waits until standard output holds `needle`; the output, or nullopt when
  // the child ended first or the time ran out.
  std::optional<std::string> wait_for(const std::string& needle,
                                      std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  bool reaped(bool block);

  std::filesystem::path out_;
  std::filesystem::path err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace va::test
