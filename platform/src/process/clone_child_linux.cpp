// Built without sanitizers (see CMakeLists.txt): the child runs in the
// agent's memory with the calling thread's thread-local storage, so neither
// a sanitizer's bookkeeping nor the C library (errno, locks, interceptors)
// may run in it. Its system calls are made here directly.
#include "platform/src/process/clone_child_linux.hpp"
#include "platform/src/process/path_search.hpp"

#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace va::platform::detail {

namespace {

// A system call without the C library: the result, or minus the error.
#if defined(__x86_64__)
inline long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0) {
  register long r10 asm("r10") = d;
  long ret;
  asm volatile("syscall" : "=a"(ret) : "0"(n), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
  return ret;
}
#elif defined(__aarch64__)
inline long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0) {
  register long x8 asm("x8") = n;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  asm volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
}
#else
#error "the start of a child is written for x86-64 and AArch64"
#endif

[[noreturn]] void fail_child(int status, long error) {
  const int code = static_cast<int>(error);
  // A write of a few bytes to an empty pipe neither waits nor splits.
  sys(SYS_write, status, reinterpret_cast<long>(&code), sizeof code);
  for (;;) sys(SYS_exit_group, 127);
}

// Closes `first` to `last` (-1: every descriptor from `first` on).
void close_descriptors(int first, int last) {
  if (last >= 0 && first > last) return;
  const long top = last < 0 ? static_cast<long>(~0u) : last;
  if (sys(SYS_close_range, first, top, 0) == 0) return;
  // Kernels before close_range: every number up to the usual limit.
  const int end = last < 0 ? 65535 : last;
  for (int fd = first; fd <= end; ++fd) sys(SYS_close, fd);
}

// The child: system calls only, on its own stack.
[[noreturn]] void run_child(const ChildPlan* plan) {
  // The agent's handlers and ignored signals (SIGPIPE) are its own; the
  // program starts with every signal at its default. The signals stay
  // blocked (as the parent blocked them for the clone) until the load. A
  // handler of SIG_DFL with no flags and no mask is all zeros in the
  // kernel's layout of every architecture.
  const unsigned long default_action[4] = {0, 0, 0, 0};
  for (long sig = 1; sig < 65; ++sig)
    sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(default_action), 0, 8);

  long rc = plan->new_session ? sys(SYS_setsid) : sys(SYS_setpgid, 0, 0);
  if (rc < 0) fail_child(plan->status, -rc);
  const long null = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_RDONLY);
  if (null < 0) fail_child(plan->status, -null);
  if (null != 0) {
    if ((rc = sys(SYS_dup3, null, 0, 0)) < 0) fail_child(plan->status, -rc);
    // One of the standard descriptors is replaced next anyway.
    if (null > 2) sys(SYS_close, null);
  }
  if ((rc = sys(SYS_dup3, plan->out, 1, 0)) < 0) fail_child(plan->status, -rc);
  if ((rc = sys(SYS_dup3, plan->err, 2, 0)) < 0) fail_child(plan->status, -rc);
  // Whatever the agent has open (sockets, the event cache, log files, the
  // pipes of other children) stays out of the program, also descriptors
  // opened without close-on-exec. The start's pipe closes with the load.
  close_descriptors(3, plan->status - 1);
  close_descriptors(plan->status + 1, -1);

  const unsigned long none = 0;
  sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, 8);
  long error = ENOENT;
  bool denied = false;
  for (std::size_t i = 0; i < plan->candidate_count; ++i) {
    if (plan->trying != nullptr)
      __atomic_store_n(plan->trying, static_cast<std::uint32_t>(i), __ATOMIC_RELEASE);
    error = -sys(SYS_execve, reinterpret_cast<long>(plan->candidates[i]), reinterpret_cast<long>(plan->argv),
                 reinterpret_cast<long>(plan->envp));
    if (!search_goes_on(error)) break;
    denied = denied || error == EACCES;
  }
  if (search_goes_on(error)) {
    if (plan->past_last != 0) {
      error = plan->past_last;
    } else if (denied) {
      error = EACCES;
    }
  }
  fail_child(plan->status, error);
}

// Whether clone3 was refused: a seccomp filter answers it with ENOSYS (as
// the default profiles of container runtimes do, so that the C library falls
// back to clone), or the kernel predates it. Once seen, every later start
// goes straight to clone.
std::atomic<bool> clone3_refused{false};

static_assert(std::atomic<bool>::is_always_lock_free);

// The child starts after the system call on its own stack, with nothing of
// the caller's frame: it calls run_child at once (and never comes back).
// Both calls below start it the same way, from registers the kernel keeps.
long clone3_start(const ChildPlan& plan, void* stack, std::size_t size, std::uint32_t* in_memory,
                  int* pidfd) {
  clone_args args{};
  args.flags = CLONE_VM | CLONE_PIDFD | CLONE_CHILD_CLEARTID;
  args.pidfd = reinterpret_cast<std::uint64_t>(pidfd);
  args.child_tid = reinterpret_cast<std::uint64_t>(in_memory);
  args.exit_signal = SIGCHLD;
  args.stack = reinterpret_cast<std::uint64_t>(stack);
  args.stack_size = size;
  long ret;
#if defined(__x86_64__)
  register auto* entry asm("r12") = &run_child;
  register const ChildPlan* argument asm("r13") = &plan;
  asm volatile(
      "syscall\n\t"
      "testq %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      "xorl %%ebp, %%ebp\n\t"
      "movq %%r13, %%rdi\n\t"
      "callq *%%r12\n\t"
      "ud2\n"
      "1:"
      : "=a"(ret)
      : "0"(static_cast<long>(SYS_clone3)), "D"(&args), "S"(sizeof args), "r"(entry), "r"(argument)
      : "rcx", "r11", "memory", "cc");
#elif defined(__aarch64__)
  register long x8 asm("x8") = SYS_clone3;
  register long x0 asm("x0") = reinterpret_cast<long>(&args);
  register long x1 asm("x1") = sizeof args;
  register auto* entry asm("x19") = &run_child;
  register const ChildPlan* argument asm("x20") = &plan;
  asm volatile(
      "svc #0\n\t"
      "cbnz x0, 1f\n\t"
      "mov x29, xzr\n\t"
      "mov x30, xzr\n\t"
      "mov x0, x20\n\t"
      "blr x19\n\t"
      "brk #0\n"
      "1:"
      : "+r"(x0)
      : "r"(x8), "r"(x1), "r"(entry), "r"(argument)
      : "memory", "cc");
  ret = x0;
#endif
  return ret;
}

// The same child through clone, which takes the same flags with the exit
// signal in their low byte, the stack's top (where the child's stack pointer
// starts), and gives the process descriptor through the parent's id word.
long clone_start(const ChildPlan& plan, void* stack, std::size_t size, std::uint32_t* in_memory, int* pidfd) {
  const long flags = CLONE_VM | CLONE_PIDFD | CLONE_CHILD_CLEARTID | SIGCHLD;
  // The child's stack pointer starts there as given: aligned to the 16
  // bytes the ABI wants at the call below.
  const auto top = (reinterpret_cast<std::uintptr_t>(stack) + size) & ~std::uintptr_t{15};
  long ret;
#if defined(__x86_64__)
  // flags, stack, parent_tid, child_tid, tls
  register long r10 asm("r10") = reinterpret_cast<long>(in_memory);
  register long r8 asm("r8") = 0;
  register auto* entry asm("r12") = &run_child;
  register const ChildPlan* argument asm("r13") = &plan;
  asm volatile(
      "syscall\n\t"
      "testq %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      "xorl %%ebp, %%ebp\n\t"
      "movq %%r13, %%rdi\n\t"
      "callq *%%r12\n\t"
      "ud2\n"
      "1:"
      : "=a"(ret)
      : "0"(static_cast<long>(SYS_clone)), "D"(flags), "S"(top), "d"(pidfd), "r"(r10), "r"(r8), "r"(entry),
        "r"(argument)
      : "rcx", "r11", "memory", "cc");
#elif defined(__aarch64__)
  // flags, stack, parent_tid, tls, child_tid
  register long x8 asm("x8") = SYS_clone;
  register long x0 asm("x0") = flags;
  register long x1 asm("x1") = static_cast<long>(top);
  register long x2 asm("x2") = reinterpret_cast<long>(pidfd);
  register long x3 asm("x3") = 0;
  register long x4 asm("x4") = reinterpret_cast<long>(in_memory);
  register auto* entry asm("x19") = &run_child;
  register const ChildPlan* argument asm("x20") = &plan;
  asm volatile(
      "svc #0\n\t"
      "cbnz x0, 1f\n\t"
      "mov x29, xzr\n\t"
      "mov x30, xzr\n\t"
      "mov x0, x20\n\t"
      "blr x19\n\t"
      "brk #0\n"
      "1:"
      : "+r"(x0)
      : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(entry), "r"(argument)
      : "memory", "cc");
  ret = x0;
#endif
  return ret;
}

}  // namespace

pid_t clone_child(const ChildPlan& plan, void* stack, std::size_t size, std::uint32_t* in_memory,
                  int* pidfd) {
  if (!clone3_refused.load(std::memory_order_relaxed)) {
    const long ret = clone3_start(plan, stack, size, in_memory, pidfd);
    if (ret != -ENOSYS) return static_cast<pid_t>(ret);
    clone3_refused.store(true, std::memory_order_relaxed);
  }
  return static_cast<pid_t>(clone_start(plan, stack, size, in_memory, pidfd));
}

}  // namespace va::platform::detail
