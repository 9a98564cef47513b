#include "net/src/ssh/host_keys.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/src/log/log.hpp"
#include "platform/src/files/files.hpp"
#include "platform/src/os/dirs.hpp"
#include "platform/src/os/private_files.hpp"

namespace va::net {

namespace {

constexpr std::string_view kTarget = "source.ssh";
// How often a check looks again while the file is being read: only in the
// first moments of a run, or while its disk does not answer.
constexpr auto kReadPoll = std::chrono::milliseconds(10);

using Clock = std::chrono::steady_clock;
using Table = std::map<std::pair<std::string, uint16_t>, HostKey>;

// Lines of "address port algorithm key"; anything else is skipped, and of
// two lines for one pair the first counts.
Table parse(const std::string& text) {
  Table keys;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string address, algorithm, key;
    unsigned port = 0;
    if (fields >> address >> port >> algorithm >> key && port <= 65535) {
      keys.emplace(std::pair{address, static_cast<uint16_t>(port)}, HostKey{algorithm, key});
    }
  }
  return keys;
}

// Set by tests: the next read (or write) of a table's file throws.
std::atomic<bool> g_throw_in_read{false};
std::atomic<bool> g_throw_in_write{false};

std::string format(const Table& keys) {
  std::string text;
  for (const auto& [where, key] : keys) {
    text += where.first + " " + std::to_string(where.second) + " " + key.algorithm + " " + key.key + "\n";
  }
  return text;
}

}  // namespace

// Shared by the store and its thread, which may outlive the store while the
// disk holds it.
struct HostKeyStore::State {
  explicit State(std::filesystem::path f) : file(std::move(f)) {}

  const std::filesystem::path file;
  std::mutex mutex;
  std::condition_variable changed;
  Table keys;
  bool read = false;      // the table holds what the file held
  bool writable = false;  // the file may be replaced (it was read, or is not there)
  bool leaving = false;   // the store is gone: write what is recorded, then end
  bool kept = false;      // a thread keeps the file
  uint64_t recorded = 0;  // keys recorded so far
  uint64_t settled = 0;   // of them, those whose write has been tried
  Clock::time_point read_began = Clock::now();

  // A read or a write that throws (no memory for the table's text, say)
  // fails as one the file refused, and the thread goes on.
  void run() {
    try {
      read_table();
    } catch (...) {
      const char* why = failure_text();
      {
        std::lock_guard lock(mutex);
        read = true;
        writable = false;  // what the file holds is not known: it is kept
        changed.notify_all();
      }
      warn_read_failed(why);
    }
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return recorded != settled || leaving; });
      if (recorded == settled) return;
      // Every record since the last write goes into this one.
      const uint64_t upto = recorded;
      lock.unlock();
      try {
        write_recorded();
      } catch (...) {
        warn_write_failed(failure_text());
      }
      lock.lock();
      settled = upto;
      changed.notify_all();
    }
  }

  // What the exception being handled says, without allocating.
  static const char* failure_text() {
    try {
      throw;
    } catch (const std::bad_alloc&) {
      return "not enough memory";
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "an unknown failure";
    }
  }

  void warn_read_failed(std::string_view why) const noexcept {
    try {
      log::warn(kTarget, "Failed to read SSH host keys from {}: {}; this run keeps them in memory only",
                file.string(), why);
    } catch (...) {
    }
  }

  void warn_write_failed(std::string_view why) const noexcept {
    try {
      log::warn(kTarget, "Failed to keep SSH host keys in {}: {}", file.string(), why);
    } catch (...) {
    }
  }

  void read_table() {
    if (g_throw_in_read.exchange(false)) throw std::bad_alloc();
    auto text = platform::read_file(file, kHostKeysFileLimit);
    {
      std::lock_guard lock(mutex);
      read = true;
      if (text) keys = parse(*text);
      writable = text || text.error() == std::errc::no_such_file_or_directory;
      changed.notify_all();
    }
    if (!text && text.error() != std::errc::no_such_file_or_directory) {
      // Replacing a table that could not be read would lose the keys it
      // holds: this run trusts and refuses from memory alone.
      warn_read_failed(text.error().message());
    }
  }

  void write_recorded() {
    std::string text;
    {
      std::lock_guard lock(mutex);
      if (!writable) return;
      text = format(keys);
    }
    if (g_throw_in_write.exchange(false)) throw std::bad_alloc();
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    // Replaced whole, so a crash or a second writer never leaves a
    // half-written table.
    if (auto failed = platform::replace_file(file, platform::kPrivateFileMode, text)) {
      warn_write_failed(failed.message());
    }
  }
};

HostKeyStore::HostKeyStore(std::filesystem::path file) : state_(std::make_shared<State>(std::move(file))) {
  if (state_->file.empty()) {
    state_->read = true;
    return;
  }
  state_->kept = true;
  try {
    std::thread([state = state_] { state->run(); }).detach();
  } catch (const std::system_error& e) {
    // Without its thread the file is neither read nor written: the table
    // lives in memory, as for a store without a file.
    log::warn(kTarget,
              "Failed to start the thread of the SSH host keys: {}; this run keeps them in memory only",
              e.what());
    std::lock_guard lock(state_->mutex);
    state_->read = true;
    state_->kept = false;
  }
}

HostKeyStore::~HostKeyStore() {
  std::lock_guard lock(state_->mutex);
  state_->leaving = true;
  state_->changed.notify_all();
}

void HostKeyStore::throw_in_next_for_test(FileWork work) {
  (work == FileWork::Read ? g_throw_in_read : g_throw_in_write).store(true);
}

HostKeyStore& HostKeyStore::shared() {
  // Never destroyed: its thread may be held by the disk when the process
  // ends.
  static HostKeyStore* store = new HostKeyStore(platform::agent_data_dir() / "ssh_known_hosts");
  return *store;
}

std::optional<HostKeyStore::Verdict> HostKeyStore::check_now(const std::string& address, uint16_t port,
                                                             const HostKey& key) {
  auto& s = *state_;
  std::lock_guard lock(s.mutex);
  if (!s.read) return std::nullopt;
  auto [it, inserted] = s.keys.emplace(std::pair{address, port}, key);
  if (inserted) {
    ++s.recorded;
    s.changed.notify_all();
    return Verdict::Recorded;
  }
  return it->second == key ? Verdict::Matches : Verdict::Mismatch;
}

asio::awaitable<std::expected<HostKeyStore::Verdict, std::string>> HostKeyStore::check(std::string address,
                                                                                       uint16_t port,
                                                                                       HostKey key) {
  std::optional<asio::steady_timer> timer;
  for (;;) {
    if (auto verdict = check_now(address, port, key)) co_return *verdict;
    Clock::time_point began;
    {
      std::lock_guard lock(state_->mutex);
      began = state_->read_began;
    }
    const auto held = Clock::now() - began;
    if (held >= kHostKeysReadPatience) {
      co_return std::unexpected(
          "the SSH host keys in " + state_->file.string() +
          " are not read yet: the disk has not answered for " +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(held).count()) + " ms");
    }
    if (!timer) timer.emplace(co_await asio::this_coro::executor);
    timer->expires_after(kReadPoll);
    auto [ec] = co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(std::string("the check of the host key was cancelled"));
  }
}

bool HostKeyStore::flush(std::chrono::milliseconds bound) {
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  if (!s.kept) return true;
  return s.changed.wait_for(lock, bound, [&] { return s.read && s.recorded == s.settled; });
}

}  // namespace va::net
