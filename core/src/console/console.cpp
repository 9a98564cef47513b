/*
 * Sends console lines to a process-wide writer function or, when none is installed, to stdout or
 * stderr, and counts per stream the lines that could not be written. A failed write goes to
 * count_dropped, which adds to a lifetime total and to an untold count and then calls
 * report_dropped. report_dropped lets one caller per second swap the untold counts to zero and log
 * one warning naming them. All shared state is atomic, so any thread may call these functions
 * without a lock.
 */
#include "core/src/console/console.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "core/src/log/log.hpp"

namespace va::console {
namespace {

constexpr std::chrono::nanoseconds kReportPeriod = std::chrono::seconds(1);

std::atomic<Writer> g_writer{nullptr};
// Indexed by index(): slot 0 for Out, slot 1 for Err; these totals are never reset.
std::atomic<std::uint64_t> g_dropped[2];
// Dropped and not yet told in a record.
std::atomic<std::uint64_t> g_untold[2];
// When the last count record was written (steady clock, nanoseconds); zero
// before the first.
std::atomic<std::int64_t> g_last_report{0};

std::size_t index(Stream stream) {
  return stream == Stream::Out ? 0 : 1;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool write_to_c_stream(Stream stream, std::string_view text) {
  std::FILE* file = stream == Stream::Out ? stdout : stderr;
  const bool whole = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Flushes even after a short write; a failure of either the write or the flush counts the line
  // as dropped.
  return std::fflush(file) == 0 && whole;
}

}  // namespace

Writer set_writer(Writer writer) {
  return g_writer.exchange(writer, std::memory_order_acq_rel);
}

void write_line(Stream stream, std::string_view text) {
  Writer writer = g_writer.load(std::memory_order_acquire);
  if (writer ? writer(stream, text) : write_to_c_stream(stream, text)) return;
  count_dropped(stream);
}

void count_dropped(Stream stream, std::uint64_t lines) {
  if (lines == 0) return;
  g_dropped[index(stream)].fetch_add(lines, std::memory_order_relaxed);
  // The total is raised before untold is released, so a reporter that takes these lines from
  // untold also sees a total that includes them.
  g_untold[index(stream)].fetch_add(lines, std::memory_order_acq_rel);
  report_dropped();
}

bool report_dropped(bool at_end) {
  if (g_untold[0].load(std::memory_order_acquire) == 0 && g_untold[1].load(std::memory_order_acquire) == 0) {
    return false;
  }
  const std::int64_t now = now_ns();
  std::int64_t last = g_last_report.load(std::memory_order_acquire);
  for (;;) {
    // A failed exchange reloads `last`, so a thread that loses to a fresh record now finds it
    // under a second old and returns true; a record at 5.2 s means a call at 5.9 s writes nothing.
    if (!at_end && last != 0 && now - last < kReportPeriod.count()) return true;
    // One thread wins the right to write this second's record.
    if (g_last_report.compare_exchange_weak(last, now, std::memory_order_acq_rel)) break;
  }
  std::string message;
  for (Stream stream : {Stream::Out, Stream::Err}) {
    const std::uint64_t lines = g_untold[index(stream)].exchange(0, std::memory_order_acq_rel);
    if (lines == 0) continue;
    if (!message.empty()) message += "; ";
    message += stream == Stream::Out ? "Standard output" : "Standard error";
    message += " did not take " + std::to_string(lines) + (lines == 1 ? " line" : " lines") + ", dropped (" +
               std::to_string(dropped(stream)) + " so far)";
  }
  if (!message.empty()) log::warn("console", "{}", message);
  return g_untold[0].load(std::memory_order_acquire) != 0 || g_untold[1].load(std::memory_order_acquire) != 0;
}

std::uint64_t dropped(Stream stream) {
  return g_dropped[index(stream)].load(std::memory_order_relaxed);
}

}  // namespace va::console
