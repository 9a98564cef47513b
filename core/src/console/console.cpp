#include "core/src/console/console.hpp"

#include <atomic>
#include <cstdio>

#include "core/src/log/log.hpp"

namespace va::console {
namespace {

std::atomic<Writer> g_writer{nullptr};
std::atomic<std::uint64_t> g_dropped[2];

std::size_t index(Stream stream) {
  return stream == Stream::Out ? 0 : 1;
}

bool write_to_c_stream(Stream stream, std::string_view text) {
  std::FILE* file = stream == Stream::Out ? stdout : stderr;
  const bool whole = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fflush(file) == 0 && whole;
}

}  // namespace

Writer set_writer(Writer writer) {
  return g_writer.exchange(writer, std::memory_order_acq_rel);
}

void write_line(Stream stream, std::string_view text) {
  Writer writer = g_writer.load(std::memory_order_acquire);
  if (writer ? writer(stream, text) : write_to_c_stream(stream, text)) return;
  const std::uint64_t count = g_dropped[index(stream)].fetch_add(1, std::memory_order_relaxed) + 1;
  if (text.ends_with('\n')) text.remove_suffix(1);
  log::warn("console", "{} did not take a line at once, dropped ({} so far): {}",
            stream == Stream::Out ? "Standard output" : "Standard error", count, text);
}

std::uint64_t dropped(Stream stream) {
  return g_dropped[index(stream)].load(std::memory_order_relaxed);
}

}  // namespace va::console
