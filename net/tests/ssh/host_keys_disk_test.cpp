// The host-key table on a disk that stops answering: no check holds the
// thread it runs on. A table whose file never answers is not trusted (its
// checks fail with the reason once the read has had its patience), and one
// read before the disk's writes hang goes on trusting new devices and
// refusing changed keys, its write waiting for the disk alone.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>

#include "net/src/ssh/host_keys.hpp"
#include "net/tests/process/frozen_mount.hpp"
#include "net/tests/process/hung_mount.hpp"
#include "platform/tests/support/child.hpp"

namespace va::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Verdict = HostKeyStore::Verdict;
using Checked = std::expected<Verdict, std::string>;

// Runs the check on `io` beside a ticker of 20 ms on the same executor:
// the check's result, how long it took, and how many ticks came meanwhile.
struct Timed {
  Checked result;
  Clock::duration took;
  int ticks;
};

Timed timed_check(HostKeyStore& store, std::string address, uint16_t port, HostKey key) {
  asio::io_context io;
  std::optional<Checked> result;
  int ticks = 0;
  asio::steady_timer ticker(io);
  std::function<void()> tick = [&] {
    ticker.expires_after(20ms);
    ticker.async_wait([&](std::error_code ec) {
      if (ec || result) return;
      ++ticks;
      tick();
    });
  };
  tick();
  const auto began = Clock::now();
  Clock::duration took{};
  asio::co_spawn(io, store.check(std::move(address), port, std::move(key)),
                 [&](std::exception_ptr e, Checked r) {
                   if (e) std::rethrow_exception(e);
                   took = Clock::now() - began;
                   result = std::move(r);
                   ticker.cancel();
                 });
  io.run();
  return {std::move(*result), took, ticks};
}

TEST(HostKeysOnAHungDisk, ATableThatIsNeverReadIsNotTrustedAndHoldsNoThread) {
  test::TempDir dir;
  auto mount = test::HungMount::start(dir.path() / "mnt");
  if (!mount) GTEST_SKIP() << mount.error();
  {
    HostKeyStore store((*mount)->path() / "ssh_known_hosts");
    // The first check waits for the read, on a timer: the executor's other
    // work goes on meanwhile.
    const auto first = timed_check(store, "127.0.0.1", 22, {"ssh-ed25519", "AAAA"});
    ASSERT_FALSE(first.result);
    EXPECT_NE(first.result.error().find("are not read yet"), std::string::npos) << first.result.error();
    EXPECT_NE(first.result.error().find("ssh_known_hosts"), std::string::npos) << first.result.error();
    EXPECT_GE(first.took, kHostKeysReadPatience - 50ms);
    EXPECT_LT(first.took, kHostKeysReadPatience + 3s);
    // A ticker of 20 ms over two seconds: most of its ticks came.
    EXPECT_GE(first.ticks, 30) << "the executor was held";
    // Once the read has had its patience, a check fails at once.
    const auto later = timed_check(store, "127.0.0.1", 23, {"ssh-ed25519", "BBBB"});
    ASSERT_FALSE(later.result);
    EXPECT_LT(later.took, 1s);
    EXPECT_GE((*mount)->held(), 1) << "the read reached the file system";
  }
  // The disk answers at last (with an error): the store's thread ends.
  (*mount)->release();
}

TEST(HostKeysOnAHungDisk, NewDevicesAreTrustedAtOnceWhileTheWriteWaitsForTheDisk) {
  test::TempDir dir;
  auto mount = test::FrozenMount::start(dir.path() / "mnt");
  if (!mount) GTEST_SKIP() << mount.error();
  const auto file = (*mount)->path() / "ssh_known_hosts";
  std::ofstream(file) << "127.0.0.1 22 ssh-ed25519 AAAAknown\n";
  const HostKey known{"ssh-ed25519", "AAAAknown"};
  const HostKey first{"ssh-ed25519", "AAAAfirst"};
  const HostKey second{"ssh-ed25519", "AAAAsecond"};
  const HostKey changed{"ssh-ed25519", "AAAAchanged"};
  {
    HostKeyStore store(file);
    ASSERT_TRUE(store.flush(10s)) << "the table was not read";
    ASSERT_TRUE((*mount)->freeze());
    struct Case {
      const char* what;
      std::string address;
      uint16_t port;
      HostKey key;
      Verdict verdict;
    };
    for (const auto& c : std::vector<Case>{
             {"a new device", "127.0.0.2", 22, first, Verdict::Recorded},
             {"another while the first write waits", "127.0.0.3", 2222, second, Verdict::Recorded},
             {"a recorded key", "127.0.0.2", 22, first, Verdict::Matches},
             {"a changed key of a new device", "127.0.0.2", 22, changed, Verdict::Mismatch},
             {"a changed key read from the file", "127.0.0.1", 22, changed, Verdict::Mismatch},
             {"a key read from the file", "127.0.0.1", 22, known, Verdict::Matches},
         }) {
      SCOPED_TRACE(c.what);
      const auto r = timed_check(store, c.address, c.port, c.key);
      ASSERT_TRUE(r.result) << r.result.error();
      EXPECT_EQ(*r.result, c.verdict);
      EXPECT_LT(r.took, 1s);
    }
    // The write waits for the disk.
    EXPECT_FALSE(store.flush(300ms));
    (*mount)->thaw();
    EXPECT_TRUE(store.flush(10s));
  }
  // Both new devices reached the file, in one write or two.
  HostKeyStore again(file);
  EXPECT_EQ(timed_check(again, "127.0.0.2", 22, first).result, Verdict::Matches);
  EXPECT_EQ(timed_check(again, "127.0.0.3", 2222, second).result, Verdict::Matches);
  EXPECT_EQ(timed_check(again, "127.0.0.1", 22, changed).result, Verdict::Mismatch);
}

}  // namespace
}  // namespace va::net
