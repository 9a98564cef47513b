/*
 * Prunes old log files, one pass over a folder at a time, and schedules those passes on a timer.
 * cleanup_old_files lists the matching files, sorts them newest first and deletes everything past
 * `keep`. log_cleanup_loop starts a pass on a detached thread every period and uses a shared flag
 * so passes never overlap. The loop ends only when its timer wait fails.
 */
#include "agent/src/logging/cleanup.hpp"

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/src/logging/logging.hpp"
#include "core/src/log/log.hpp"

namespace va::agent::logging {

std::expected<void, std::error_code> cleanup_old_files(const std::filesystem::path& folder, std::size_t keep,
                                                       bool dot_names) {
  struct Entry {
    std::filesystem::file_time_type written;
    std::filesystem::path path;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(ec);
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    const auto& entry = *it;
    // symlink_status does not follow links, so a link is skipped rather than judged by its target.
    auto status = entry.symlink_status(ec);
    if (ec) return std::unexpected(ec);
    if (std::filesystem::is_directory(status) || std::filesystem::is_symlink(status)) continue;
    bool dotted = entry.path().filename().string().starts_with('.');
    if (dotted != dot_names) continue;
    auto written = entry.last_write_time(ec);
    if (ec) return std::unexpected(ec);
    entries.push_back(Entry{written, entry.path()});
  }
  // Catches an error from the increment that ended the loop.
  if (ec) return std::unexpected(ec);

  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.written > b.written; });
  // Example: nine files with keep 7 delete the two oldest; keep 0 deletes every matching file.
  for (std::size_t i = keep; i < entries.size(); ++i) {
    va::log::info("fsutils", "Deleting file: {}", entries[i].path.string());
    std::filesystem::remove(entries[i].path, ec);
    if (ec) return std::unexpected(ec);
  }
  return {};
}

asio::awaitable<void> log_cleanup_loop(std::filesystem::path folder,
                                       std::chrono::steady_clock::duration period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The pass lists and deletes in the logs folder, whose disk may stop
  // answering: it runs on a thread of its own, never on the runtime's, and
  // while one is held no other begins.
  auto passing = std::make_shared<std::atomic<bool>>(false);
  for (;;) {
    // exchange returns the old value: true means a pass is still running, so this period starts
    // none.
    if (!passing->exchange(true)) {
      try {
        std::thread([folder, passing] {
          if (auto done = cleanup_old_files(folder, kKeptLogFiles, false); !done) {
            va::log::error("agent::logging", "Failed to clean up logs: {}", done.error().message());
          }
          passing->store(false);
        }).detach();
      } catch (const std::system_error&) {
        passing->store(false);  // tried again at the next period
      }
    }
    timer.expires_after(period);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A cancelled wait ends the loop; a detached pass already running is not waited for.
    if (ec) co_return;  // Cancelled: the runtime is shutting down.
  }
}

// Not a coroutine itself: it evaluates logs_dir() when called and returns the loop's awaitable.
asio::awaitable<void> log_cleanup_task() {
  return log_cleanup_loop(logs_dir(), kCleanupPeriod);
}

}  // namespace va::agent::logging
