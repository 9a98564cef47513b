// Beside `xargs -P 100`, in one run: 1,000 External items running /bin/true
// at once, and (as root with the OpenSSH server) 100 Ssh items running
// `true` beside `sshpass ... ssh` under xargs. Prints wall time and CPU of
// both, and checks that no descriptor or child is left afterwards.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "collector/src/kinds/external/run.hpp"
#include "collector/src/kinds/ssh/run.hpp"
#include "collector/tests/kinds/support/run_rig.hpp"
#include "net/tests/ssh/sshd.hpp"

namespace va {
namespace {

using Clock = std::chrono::steady_clock;

// Holds user plus system CPU seconds of the process itself and of its children. RUSAGE_CHILDREN
// only counts children that have ended and been waited for.
struct Cpu {
  double self = 0, children = 0;
  static Cpu now() {
    rusage s{}, c{};
    ::getrusage(RUSAGE_SELF, &s);
    ::getrusage(RUSAGE_CHILDREN, &c);
    auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return {secs(s.ru_utime) + secs(s.ru_stime), secs(c.ru_utime) + secs(c.ru_stime)};
  }
};

// The directory iteration itself holds an open descriptor, so it is counted in both the before and
// the after figures.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// Runs `count` items of one kind at once and waits for all of them.
asio::awaitable<std::size_t> run_all(std::size_t count, testing::RunFn run, const VarScope* scope) {
  auto [tx, rx] = async::channel<SchedulerMessage>();
  // Each run's return value is ignored. Completion is counted only from the ItemDoneMessage each
  // run sends.
  for (std::size_t i = 0; i < count; ++i) {
    (void)run(*scope, MessageEmitter(ItemId::item(static_cast<int64_t>(i)), std::nullopt, tx));
  }
  std::size_t done = 0, values = 0;
  // The loop stops after count done messages, or early if the channel closes.
  while (done < count) {
    auto m = co_await rx.recv();
    if (!m) break;
    if (std::holds_alternative<ItemDoneMessage>(m->data())) {
      ++done;
    } else if (auto e = std::move(*m).into_event(); e && std::holds_alternative<ValueEvent>(e->data())) {
      ++values;
    }
  }
  // The result is the number of ValueEvents, not the number of finished items, so failed runs
  // lower the "values" figure.
  co_return values;
}

void report(const char* what, Clock::time_point start, Cpu before, std::size_t ok, std::size_t count) {
  auto wall = std::chrono::duration<double>(Clock::now() - start).count();
  Cpu after = Cpu::now();
  std::printf("%-28s wall %7.3f s  cpu agent %6.3f s  children %6.3f s  values %zu/%zu\n", what, wall,
              after.self - before.self, after.children - before.children, ok, count);
}

void reference(const char* what, const std::string& command, std::size_t count) {
  auto start = Clock::now();
  Cpu before = Cpu::now();
  int rc = std::system(command.c_str());
  // std::system returns the command's status; only success credits all count values.
  report(what, start, before, rc == 0 ? count : 0, count);
}

int main_bench() {
  async::Runtime rt(2);
  VarStore store;
  // The same group carries both kinds' 60 s timeouts, so neither run ends by deadline during the
  // measurement.
  store.add_group(
      1, testing::object({{"external.timeout", Value::from_i64(60)}, {"ssh.timeout", Value::from_i64(60)}}));
  std::vector<int64_t> groups{1};
  VarScope scope(store, groups);
  // Taken before any run, as the baseline for the leak check at the end.
  const std::size_t fds_before = open_descriptors();

  auto external = *ExternalArgs::from_args(testing::object({{"cmd", Value::from_string("/bin/true")}}));
  auto start = Clock::now();
  Cpu before = Cpu::now();
  auto ok = rt.block_on(run_all(
      1000, [&](const VarScope& s, MessageEmitter e) { return run_external(external, s, std::move(e)); },
      &scope));
  report("agent: 1000 x /bin/true", start, before, ok, 1000);
  reference("xargs -P 100: 1000 x true", "seq 1000 | xargs -P 100 -n 1 /bin/true", 1000);

  // The SSH half runs only when the test sshd helper is available and sshpass is installed;
  // otherwise only the External figures print.
  if (net::testing::Sshd::available() && std::system("command -v sshpass >/dev/null") == 0) {
    net::testing::Sshd sshd;
    if (sshd.start()) {
      net::HostKeyStore keys{{}};
      // The host key store is installed only for the agent's SSH runs and cleared again before the
      // reference command.
      set_ssh_host_key_store(&keys);
      auto ssh =
          *SshArgs::from_args(testing::object({{"host", Value::from_string("127.0.0.1")},
                                               {"port", Value::from_i64(sshd.port())},
                                               {"username", Value::from_string(net::testing::kSshUser)},
                                               {"password", Value::from_string(net::testing::kSshPassword)},
                                               {"command", Value::from_string("true")}}));
      start = Clock::now();
      before = Cpu::now();
      ok = rt.block_on(run_all(
          100, [&](const VarScope& s, MessageEmitter e) { return run_ssh(ssh, s, std::move(e)); }, &scope));
      report("agent: 100 ssh true", start, before, ok, 100);
      set_ssh_host_key_store(nullptr);
      reference("sshpass+ssh -P 100: 100",
                "seq 100 | xargs -P 100 -I{} sshpass -p '" + std::string(net::testing::kSshPassword) +
                    "' ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                    "-o LogLevel=ERROR -p " +
                    std::to_string(sshd.port()) + " " + net::testing::kSshUser + "@127.0.0.1 true",
                100);
    }
  }
  // Nothing left behind: no child, and no descriptor beyond the few the
  // shared contexts (resolver, background loop) open once.
  std::size_t fds_after = open_descriptors();
  // Each successful WNOHANG waitpid reaps one child that had already exited without being
  // collected. Children of std::system were reaped by that call and are not counted.
  int zombies = 0;
  while (::waitpid(-1, nullptr, WNOHANG) > 0) ++zombies;
  std::printf("descriptors before %zu after %zu, unreaped children %d\n", fds_before, fds_after, zombies);
  // The exit status is nonzero when more than four descriptors were added or any child had to be
  // reaped here.
  return fds_after <= fds_before + 4 && zombies == 0 ? 0 : 1;
}

}  // namespace
}  // namespace va

int main() {
  return va::main_bench();
}
