// Runs a program where the clone3 system call is refused with ENOSYS, as the
// default seccomp profiles of container runtimes refuse it (so that the C
// library falls back to clone) and as kernels before 5.3 answer it: a
// seccomp filter of that one rule, which the program and everything it
// starts inherit. Every other call goes through.
//
// usage: without_clone3 PROGRAM [ARGUMENT...]
// Fails (status 125) when the filter cannot be installed or clone3 still
// answers otherwise, so that a test run under it never passes without it.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "the filter is written for x86-64 and AArch64"
#endif

int install_filter() {
  sock_filter program[] = {
      // Calls of another architecture's numbering go through untouched.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  // Without privileges a filter needs this; with them it keeps a set-user-id
  // program from running outside the filter's promise all the same.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) return errno;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: without_clone3 PROGRAM [ARGUMENT...]\n");
    return 125;
  }
  if (const int error = install_filter(); error != 0) {
    std::fprintf(stderr, "without_clone3: the seccomp filter was not installed: %s\n", std::strerror(error));
    return 125;
  }
  // An empty argument block: refused before anything is made, ENOSYS only
  // where the filter (or the kernel) refuses the call itself.
  errno = 0;
  if (::syscall(SYS_clone3, nullptr, 0) != -1 || errno != ENOSYS) {
    std::fprintf(stderr, "without_clone3: clone3 still answers (%s)\n", std::strerror(errno));
    return 125;
  }
  ::execvp(argv[1], argv + 1);
  std::fprintf(stderr, "without_clone3: %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
