#include "net/src/ssh/ssh.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/src/log/log.hpp"
#include "net/src/ssh/host_keys.hpp"
#include "net/tests/ssh/sshd.hpp"
#include "platform/tests/support/child.hpp"

namespace va::net {
namespace {

using testing::kSshPassword;
using testing::kSshUser;
using testing::Sshd;

using namespace std::chrono_literals;

// One check, its wait included, on an executor of its own.
std::expected<HostKeyStore::Verdict, std::string> check_key(HostKeyStore& store, std::string address,
                                                            uint16_t port, HostKey key) {
  asio::io_context io;
  std::optional<std::expected<HostKeyStore::Verdict, std::string>> result;
  asio::co_spawn(io, store.check(std::move(address), port, std::move(key)),
                 [&](std::exception_ptr e, std::expected<HostKeyStore::Verdict, std::string> r) {
                   if (e) std::rethrow_exception(e);
                   result = std::move(r);
                 });
  io.run();
  return std::move(*result);
}

std::expected<std::string, SshClientError> run_command(uint16_t port, std::string command, HostKeyStore* keys,
                                                       std::string password = kSshPassword) {
  asio::io_context io;
  std::optional<std::expected<std::string, SshClientError>> result;
  asio::co_spawn(io,
                 ssh_run_command(asio::ip::make_address("127.0.0.1"), port,
                                 SshCommand{kSshUser, std::move(password), std::move(command)}, keys),
                 [&](std::exception_ptr e, std::expected<std::string, SshClientError> r) {
                   if (e) std::rethrow_exception(e);
                   result = std::move(r);
                 });
  io.run();
  return std::move(*result);
}

TEST(HostKeys, PinnedAcrossStoresAndWrittenWhole) {
  test::TempDir folder;
  ASSERT_FALSE(folder.path().empty());
  const auto file = folder.path() / "data" / "ssh_known_hosts";
  const HostKey first{"ssh-ed25519", "AAAAfirst"};
  const HostKey other{"ssh-ed25519", "AAAAother"};
  {
    HostKeyStore store(file);
    EXPECT_EQ(check_key(store, "127.0.0.1", 22, first), HostKeyStore::Verdict::Recorded);
    EXPECT_EQ(check_key(store, "::1", 2222, other), HostKeyStore::Verdict::Recorded);
    EXPECT_TRUE(store.flush(10s));
  }
  // A second agent (or a restart) reads the same table.
  HostKeyStore again(file);
  EXPECT_EQ(check_key(again, "127.0.0.1", 22, first), HostKeyStore::Verdict::Matches);
  EXPECT_EQ(check_key(again, "127.0.0.1", 22, other), HostKeyStore::Verdict::Mismatch);
  EXPECT_EQ(check_key(again, "::1", 2222, other), HostKeyStore::Verdict::Matches);
  // Only the table is left in its folder: no temporary file beside it.
  EXPECT_EQ(test::file_names(file.parent_path()), std::vector<std::string>{"ssh_known_hosts"});
}

TEST(HostKeys, ATableThatCannotBeReadIsKeptInMemoryAndNotReplaced) {
  test::TempDir folder;
  // A folder where the table should be: the read fails, and replacing it
  // would lose what it holds.
  const auto file = folder.path() / "ssh_known_hosts";
  std::filesystem::create_directories(file / "inside");
  HostKeyStore store(file);
  EXPECT_EQ(check_key(store, "127.0.0.1", 22, {"ssh-ed25519", "AAAA"}), HostKeyStore::Verdict::Recorded);
  EXPECT_EQ(check_key(store, "127.0.0.1", 22, {"ssh-ed25519", "BBBB"}), HostKeyStore::Verdict::Mismatch);
  EXPECT_TRUE(store.flush(10s));
  EXPECT_TRUE(std::filesystem::is_directory(file / "inside"));
  EXPECT_EQ(test::file_names(folder.path()), std::vector<std::string>{"ssh_known_hosts"});
}

// The store's thread reads and writes the file; a read or a write that
// throws there (no memory for the table's text) fails as one the file
// refused, and the thread goes on with the next write.
TEST(HostKeys, FileWorkThatThrowsFailsAsTheFileWouldAndTheThreadGoesOn) {
  test::TempDir folder;
  const auto file = folder.path() / "ssh_known_hosts";
  const HostKey first{"ssh-ed25519", "AAAAfirst"};
  const HostKey second{"ssh-ed25519", "AAAAsecond"};
  const HostKey third{"ssh-ed25519", "AAAAthird"};
  {
    HostKeyStore store(file);
    EXPECT_EQ(check_key(store, "127.0.0.1", 22, first), HostKeyStore::Verdict::Recorded);
    ASSERT_TRUE(store.flush(10s));
  }
  const auto table = [&] {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string holds_first = table();
  log::ScopedCapture capture(log::Level::Warn);
  {
    // The read throws: as for a table that could not be read, this run
    // trusts and refuses from memory, and the file keeps what it holds.
    HostKeyStore::throw_in_next_for_test(HostKeyStore::FileWork::Read);
    HostKeyStore store(file);
    EXPECT_EQ(check_key(store, "127.0.0.1", 22, second), HostKeyStore::Verdict::Recorded);
    EXPECT_EQ(check_key(store, "127.0.0.1", 22, first), HostKeyStore::Verdict::Mismatch);
    EXPECT_TRUE(store.flush(10s));
    EXPECT_EQ(table(), holds_first);
    EXPECT_EQ(capture.sink().count_containing("Failed to read SSH host keys from " + file.string() +
                                              ": not enough memory; this run keeps them in memory only"),
              1u);
  }
  {
    // A write throws: it fails as a write the disk refused, and the next
    // record is written with everything recorded before it.
    HostKeyStore::throw_in_next_for_test(HostKeyStore::FileWork::Write);
    HostKeyStore store(file);
    EXPECT_EQ(check_key(store, "127.0.0.1", 22, first), HostKeyStore::Verdict::Matches);
    EXPECT_EQ(check_key(store, "127.0.0.1", 23, second), HostKeyStore::Verdict::Recorded);
    EXPECT_TRUE(store.flush(10s));
    EXPECT_EQ(table(), holds_first);
    EXPECT_EQ(capture.sink().count_containing("Failed to keep SSH host keys in " + file.string() +
                                              ": not enough memory"),
              1u);
    EXPECT_EQ(check_key(store, "127.0.0.1", 24, third), HostKeyStore::Verdict::Recorded);
    EXPECT_TRUE(store.flush(10s));
  }
  HostKeyStore again(file);
  EXPECT_EQ(check_key(again, "127.0.0.1", 22, first), HostKeyStore::Verdict::Matches);
  EXPECT_EQ(check_key(again, "127.0.0.1", 23, second), HostKeyStore::Verdict::Matches);
  EXPECT_EQ(check_key(again, "127.0.0.1", 24, third), HostKeyStore::Verdict::Matches);
}

class SshSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Sshd::available()) GTEST_SKIP() << "needs root and the OpenSSH server";
    sshd_.emplace();
    ASSERT_TRUE(sshd_->start()) << sshd_->log();
  }
  std::optional<Sshd> sshd_;
};

std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.path().empty() ? 0 : 1;
  return n;
}

TEST_F(SshSession, OutputStatusAndFailures) {
  HostKeyStore keys{{}};
  const std::size_t descriptors = open_descriptors();
  struct Case {
    std::string command;
    std::optional<std::string> output;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"echo up; exit 3", "up\n", ""},
           {"echo only-errors >&2", "", ""},
           {"printf 'a\\377b'", std::string{'a', '\xff', 'b'}, ""},
           {"kill -KILL $$", std::nullopt, "The executed command didn't send an exit code"},
       }) {
    auto r = run_command(sshd_->port(), c.command, &keys);
    if (c.output) {
      ASSERT_TRUE(r) << c.command << ": " << r.error().display() << "\n" << sshd_->log();
      EXPECT_EQ(*r, *c.output) << c.command;
    } else {
      ASSERT_FALSE(r) << c.command;
      EXPECT_EQ(r.error().display(), c.error) << c.command;
    }
  }
  auto wrong = run_command(sshd_->port(), "true", &keys, "wrong");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "Password authentication failed");
  // Every connection gave its socket back.
  EXPECT_EQ(open_descriptors(), descriptors);
}

TEST_F(SshSession, AChangedHostKeyIsRefusedBeforeThePasswordIsSent) {
  auto file = std::filesystem::path(::testing::TempDir()) / "known_hosts_test";
  std::filesystem::remove(file);
  {
    HostKeyStore keys(file);
    ASSERT_TRUE(run_command(sshd_->port(), "true", &keys));
    ASSERT_TRUE(keys.flush(10s));
  }
  sshd_->stop();
  sshd_->new_host_key();
  ASSERT_TRUE(sshd_->start());
  // A store read back from the file still knows the first key.
  HostKeyStore keys(file);
  auto r = run_command(sshd_->port(), "true", &keys);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Server check failed");
  EXPECT_EQ(sshd_->log().find("Accepted password"), sshd_->log().rfind("Accepted password")) << sshd_->log();
  EXPECT_EQ(sshd_->log().find("Failed password"), std::string::npos);

  // Another port of the same address is checked on its own.
  HostKeyStore other{{}};
  EXPECT_EQ(check_key(other, "127.0.0.1", 1, {"ssh-ed25519", "AAAA"}), HostKeyStore::Verdict::Recorded);
  EXPECT_EQ(check_key(other, "127.0.0.1", 2, {"ssh-ed25519", "BBBB"}), HostKeyStore::Verdict::Recorded);
  EXPECT_EQ(check_key(other, "127.0.0.1", 1, {"ssh-ed25519", "AAAA"}), HostKeyStore::Verdict::Matches);
  EXPECT_EQ(check_key(other, "127.0.0.1", 1, {"ssh-rsa", "AAAA"}), HostKeyStore::Verdict::Mismatch);
}

TEST(SshConnect, RefusedConnectionIsATransportError) {
  HostKeyStore keys{{}};
  auto r = run_command(1, "true", &keys);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Ssh error occured: Connection refused");
}

}  // namespace
}  // namespace va::net
