#include "agent/src/logging/logging.hpp"

#include <unistd.h>
#include <atomic>
#include <ctime>

#include "agent/src/logging/line_format.hpp"
#include "agent/src/panic/panic.hpp"
#include "platform/src/os/dirs.hpp"

namespace va::agent::logging {
namespace {

// Target of the record that repeats a fatal-failure report in the log.
constexpr std::string_view kPanicTarget = "panic";

std::atomic<bool> g_installed{false};
// The installed process-wide sink's writer, for the crash path.
std::atomic<RollingFileWriter*> g_writer{nullptr};

void write_panic_record(std::string_view message, bool in_signal) noexcept {
  if (!in_signal) {
    try {
      va::log::error(kPanicTarget, "{}", message);
    } catch (...) {
    }
    return;
  }
  // Inside a signal handler: no locks, no allocation. Write straight to the
  // current file with one write.
  RollingFileWriter* writer = g_writer.load(std::memory_order_acquire);
  if (writer == nullptr) return;
  int fd = writer->current_fd();
  if (fd < 0) return;
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::int64_t micros = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
  char line[1024];
  std::size_t size =
      format_line_into(line, sizeof line, micros, va::log::Level::Error, kPanicTarget, message);
  (void)!::write(fd, line, size);
}

}  // namespace

bool level_enabled(va::log::Level level, std::string_view target) {
  if (target.starts_with(kDiscoveryTarget)) return false;
  if (target.starts_with(kTransportTarget)) return level <= va::log::Level::Warn;
  return level <= va::log::Level::Info;
}

std::filesystem::path logs_dir() {
  return platform::agent_data_dir() / "logs";
}

FileSink::FileSink(std::unique_ptr<RollingFileWriter> writer, Clock clock)
    : writer_(std::move(writer)), clock_(std::move(clock)) {}

bool FileSink::enabled(va::log::Level level, std::string_view target) const {
  return level_enabled(level, target);
}

void FileSink::write(const va::log::Record& record) {
  if (!level_enabled(record.level, record.target)) return;
  auto now = clock_();
  writer_->write(format_line(now, record.level, record.target, record.message), now);
}

std::expected<std::shared_ptr<FileSink>, std::string> make_file_sink(const std::filesystem::path& folder,
                                                                     std::string_view log_name, Clock clock) {
  auto writer = RollingFileWriter::open(folder, std::string(log_name) + ".log", clock());
  if (!writer) return std::unexpected(writer.error());
  return std::make_shared<FileSink>(std::move(*writer), std::move(clock));
}

void init_logging(std::string_view log_name) {
  init_logging(log_name, [] { return std::chrono::system_clock::now(); });
}

void init_logging(std::string_view log_name, Clock clock) {
  auto sink = make_file_sink(logs_dir(), log_name, std::move(clock));
  if (!sink) panic("initializing rolling file appender failed: " + sink.error());
  if (g_installed.exchange(true) || va::log::current_sink() != nullptr) {
    panic(
        "failed to set global default subscriber: logging has already been set up in this "
        "process");
  }
  g_writer.store(&(*sink)->writer(), std::memory_order_release);
  va::log::set_sink(*sink);
  set_panic_record_writer(write_panic_record);
}

}  // namespace va::agent::logging
