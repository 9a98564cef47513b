// The agent's logging set-up: every record made through core/src/log goes to
// one daily rolling file "<log name>.log.<yyyy-mm-dd>" (UTC) in the folder
// "logs" of the agent's data directory, never to the console. The level
// filter is fixed: INFO and above, the peer-to-peer transport's own records
// only from WARN, its local-network discovery records not at all.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/src/logging/rolling_file.hpp"
#include "core/src/log/log.hpp"

namespace va::agent::logging {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Target prefixes the fixed filter treats specially. A rule applies to every
// target that begins with its text; the longest matching rule wins.
inline constexpr std::string_view kTransportTarget = "transport";
inline constexpr std::string_view kDiscoveryTarget = "transport::discovery";

// The fixed level filter.
bool level_enabled(va::log::Level level, std::string_view target);

// agent_data_dir() joined with "logs".
std::filesystem::path logs_dir();

// Filters, formats and writes records into a rolling file. The clock gives
// both the time printed on each line and the moment that decides rotation, so
// tests can move it across midnight.
class FileSink : public va::log::Sink {
 public:
  FileSink(std::unique_ptr<RollingFileWriter> writer, Clock clock);
  bool enabled(va::log::Level level, std::string_view target) const override;
  void write(const va::log::Record& record) override;
  RollingFileWriter& writer() { return *writer_; }

 private:
  std::unique_ptr<RollingFileWriter> writer_;
  Clock clock_;
};

// Opens the rolling file of `log_name` in `folder` (creating the folder when
// needed) and builds the sink. Errors carry the cause text.
std::expected<std::shared_ptr<FileSink>, std::string> make_file_sink(const std::filesystem::path& folder,
                                                                     std::string_view log_name, Clock clock);

// Sets up the process-wide logging under `log_name` ("varagent" or
// "update"), and makes fatal-failure reports also write an ERROR record.
// Failures are fatal: "initializing rolling file appender failed: ..." or,
// when a set-up was installed before, "failed to set global default
// subscriber: ...". Call it at most once per process.
void init_logging(std::string_view log_name);

// The same with an injected clock, for tests.
void init_logging(std::string_view log_name, Clock clock);

}  // namespace va::agent::logging
