// Structured logging shared by every module: each record has a level, a target
// (a module path such as "agent::client" or a short name such as "scheduler")
// and a message. Records go to one process-wide sink; until the host installs
// one (a rolling file, or a capture in tests) they are dropped.
#pragma once

#include <fmt/format.h>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace va::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::chrono::system_clock::time_point time;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Whether a record of this level and target would be kept; lets callers
  // skip formatting records nobody reads.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Record& record) = 0;
};

// Installs the process-wide sink (nullptr drops every record) and returns the
// previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> current_sink();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// While it lives, every record the calling thread writes to the sink is also
// handed to `copy`, before the sink takes it: for records that must reach a
// second place should the sink's own never take them. A record the copy
// itself writes is not copied again. One per thread at a time.
class ScopedCopy {
 public:
  using Copy = void (*)(const Record& record) noexcept;
  explicit ScopedCopy(Copy copy);
  ~ScopedCopy();
  ScopedCopy(const ScopedCopy&) = delete;
  ScopedCopy& operator=(const ScopedCopy&) = delete;

 private:
  Copy previous_;
};

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Trace, target, format, std::forward<Args>(args)...);
}

// Keeps every record in memory; tests install it to check what was logged.
class CaptureSink : public Sink {
 public:
  struct Entry {
    Level level;
    std::string target;
    std::string message;
  };

  explicit CaptureSink(Level max_level = Level::Trace) : max_level_(max_level) {}
  bool enabled(Level level, std::string_view) const override { return level <= max_level_; }
  void write(const Record& record) override;

  std::vector<Entry> entries() const;
  // Entries whose message equals `message` (and target, when given).
  std::size_t count(std::string_view message, std::string_view target = {}) const;
  // Entries whose message contains `text`.
  std::size_t count_containing(std::string_view text) const;
  void clear();

 private:
  Level max_level_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Installs a CaptureSink for the lifetime of the guard and restores the
// previous sink afterwards.
class ScopedCapture {
 public:
  explicit ScopedCapture(Level max_level = Level::Trace);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Sink> previous_;
};

}  // namespace va::log
