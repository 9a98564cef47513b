/*
 * Routes every record to one process-wide sink, kept behind a mutex, with an atomic flag that lets
 * enabled() skip the lock when no sink is set. write() and enabled() each copy the shared_ptr
 * under the lock, so a sink swapped out by another thread stays alive while they use it. A
 * thread-local function pointer, set and restored by ScopedCopy, gets each record before the sink
 * does. CaptureSink stores records under its own mutex, and ScopedCapture installs one and puts
 * the previous sink back.
 */
#include "core/src/log/log.hpp"

#include <atomic>
#include <utility>

namespace va::log {
namespace {

std::mutex g_sink_mutex;
std::shared_ptr<Sink> g_sink;
// Lets the hot path skip the mutex when no sink is installed.
std::atomic<bool> g_has_sink{false};
// Per thread, so a copy sees only records written on the thread that set it; null means no copy.
thread_local ScopedCopy::Copy t_copy = nullptr;

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_sink_mutex);
  // A stale true read by enabled() is harmless, since it checks the pointer returned by
  // current_sink() again.
  g_has_sink.store(sink != nullptr, std::memory_order_release);
  std::swap(g_sink, sink);
  return sink;
}

std::shared_ptr<Sink> current_sink() {
  std::lock_guard lock(g_sink_mutex);
  return g_sink;
}

bool enabled(Level level, std::string_view target) {
  if (!g_has_sink.load(std::memory_order_acquire)) return false;
  auto sink = current_sink();
  return sink && sink->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  auto sink = current_sink();
  if (!sink || !sink->enabled(level, target)) return;
  const Record record{level, target, message, std::chrono::system_clock::now()};
  if (t_copy) {
    // Cleared meanwhile: what the copy logs of its own goes to the sink only.
    const ScopedCopy::Copy copy = std::exchange(t_copy, nullptr);
    copy(record);
    // Put back afterwards, so later records on this thread are copied again.
    t_copy = copy;
  }
  sink->write(record);
}

// Keeps the thread's earlier copy, which the destructor puts back.
ScopedCopy::ScopedCopy(Copy copy) : previous_(std::exchange(t_copy, copy)) {}

ScopedCopy::~ScopedCopy() {
  t_copy = previous_;
}

void CaptureSink::write(const Record& record) {
  std::lock_guard lock(mutex_);
  entries_.push_back(Entry{record.level, std::string(record.target), std::string(record.message)});
}

std::vector<CaptureSink::Entry> CaptureSink::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::size_t CaptureSink::count(std::string_view message, std::string_view target) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& e : entries_) {
    if (e.message == message && (target.empty() || e.target == target)) ++n;
  }
  return n;
}

std::size_t CaptureSink::count_containing(std::string_view text) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& e : entries_) {
    if (e.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

ScopedCapture::ScopedCapture(Level max_level)
    : sink_(std::make_shared<CaptureSink>(max_level)), previous_(set_sink(sink_)) {}

ScopedCapture::~ScopedCapture() {
  set_sink(previous_);
}

}  // namespace va::log
