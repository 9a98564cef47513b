// console_probe <out|err> <lines> <length> <flush ms>
// console_probe panic
//
// Writes <lines> lines of <length> bytes (line feed included; each begins
// with its number) through the console writer to standard output or error,
// flushes it within <flush ms> and ends as the agent does. Then tells on the
// other stream, one per line: "flushed yes|no", "dropped <n>", and the
// console's records ("WARN console: ...").
// With "panic", ends in a fatal failure's report ("a test failure") as the
// agent does, its console writer running.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/src/panic/panic.hpp"
#include "core/src/console/console.hpp"
#include "core/src/log/log.hpp"
#include "platform/src/console/console.hpp"
#include "platform/src/files/files.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "panic") {
    va::agent::install_panic_hook();
    va::platform::start_console_writer();
    va::agent::panic("a test failure");
  }
  if (argc != 5) {
    std::fprintf(stderr, "usage: console_probe <out|err> <lines> <length> <flush ms> | panic\n");
    return 2;
  }
  using va::console::Stream;
  const Stream stream = std::string(argv[1]) == "err" ? Stream::Err : Stream::Out;
  const long lines = std::strtol(argv[2], nullptr, 10);
  const std::size_t length = std::strtoul(argv[3], nullptr, 10);
  const std::chrono::milliseconds flush_bound(std::strtol(argv[4], nullptr, 10));

  auto sink = std::make_shared<va::log::CaptureSink>(va::log::Level::Warn);
  va::log::set_sink(sink);
  va::platform::start_console_writer();
  for (long i = 0; i < lines; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    if (line.size() + 1 < length) line.append(length - 1 - line.size(), 'x');
    line += '\n';
    va::console::write_line(stream, line);
  }
  const bool flushed = va::platform::flush_console_writer(flush_bound);

  std::FILE* other = stream == Stream::Out ? stderr : stdout;
  std::fprintf(other, "flushed %s\ndropped %llu\n", flushed ? "yes" : "no",
               static_cast<unsigned long long>(va::console::dropped(stream)));
  for (const auto& e : sink->entries()) {
    std::fprintf(other, "%s %s: %s\n", std::string(va::log::level_name(e.level)).c_str(), e.target.c_str(),
                 e.message.c_str());
  }
  // The writer's thread may be blocked in a write for good: the end does not
  // wait for it.
  va::platform::end_process(0, std::chrono::milliseconds(200));
}
