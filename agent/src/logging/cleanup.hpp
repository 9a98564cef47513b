// Log clean-up: keeps the newest files of the logs folder and deletes the
// rest. The service runs `log_cleanup_task`, which passes over the folder as
// soon as it starts and then every ten minutes, keeping the seven newest
// files of all log names together.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <system_error>

namespace va::agent::logging {

inline constexpr std::size_t kKeptLogFiles = 7;
inline constexpr std::chrono::seconds kCleanupPeriod{600};

// Deletes all but the `keep` most recently written files of `folder`.
// Counted are entries that are neither directories nor symbolic links and
// whose name begins with "." exactly when `dot_names` is true. Equal times
// keep listing order. Each deletion is logged at INFO ("fsutils",
// "Deleting file: <path>"). A listing error returns before anything is
// deleted; a failed deletion stops the pass with that error.
std::expected<void, std::error_code> cleanup_old_files(const std::filesystem::path& folder, std::size_t keep,
                                                       bool dot_names);

// Runs cleanup_old_files(logs_dir(), 7, false) now and then every ten
// minutes, logging ERROR "Failed to clean up logs: ..." (target
// "agent::logging") when a pass fails. Each pass runs on a thread of its own
// (the folder's disk may stop answering); a period whose pass would begin
// while the last one is still held is skipped. Never ends by itself; ends
// when its executor shuts down (a pass under way finishes by itself).
asio::awaitable<void> log_cleanup_task();

// The loop behind log_cleanup_task with its folder and period given.
asio::awaitable<void> log_cleanup_loop(std::filesystem::path folder,
                                       std::chrono::steady_clock::duration period);

}  // namespace va::agent::logging
