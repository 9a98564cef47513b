// Counting the program's dropped console lines: many drops in a short time
// give one record a second at most, and the records together tell every
// dropped line of each stream.
#include "core/src/console/console.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/src/log/log.hpp"

namespace va::console {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool refuse(Stream, std::string_view) {
  return false;
}

std::uint64_t told(const std::vector<log::CaptureSink::Entry>& entries, std::string_view stream) {
  std::uint64_t n = 0;
  const std::string mark = std::string(stream) + " did not take ";
  for (const auto& e : entries) {
    if (const auto at = e.message.find(mark); at != std::string::npos)
      n += std::stoull(e.message.substr(at + mark.size()));
  }
  return n;
}

TEST(DroppedLines, ManyDropsInAShortTimeGiveOneRecordASecondAtMost) {
  const Writer previous = set_writer(&refuse);
  log::ScopedCapture capture(log::Level::Warn);
  const std::uint64_t out_before = dropped(Stream::Out);
  const std::uint64_t err_before = dropped(Stream::Err);
  // Four threads drop lines on both streams for 2.5 s.
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, start] {
      for (int i = 0; Clock::now() - start < 2500ms; ++i) {
        write_line((i + t) % 3 == 0 ? Stream::Err : Stream::Out, "Bad type for arg method\n");
        if (i % 64 == 0) std::this_thread::sleep_for(100us);
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto during = capture.sink().entries();
  report_dropped(true);
  const auto entries = capture.sink().entries();
  set_writer(previous);

  const std::uint64_t out = dropped(Stream::Out) - out_before;
  const std::uint64_t err = dropped(Stream::Err) - err_before;
  EXPECT_GT(out + err, 1000u);
  EXPECT_GE(during.size(), 2u);  // a record each second while drops go on
  EXPECT_LE(during.size(), static_cast<std::size_t>(seconds) + 1);
  EXPECT_LE(entries.size(), during.size() + 1);
  for (const auto& e : entries) {
    EXPECT_EQ(e.level, log::Level::Warn);
    EXPECT_EQ(e.target, "console");
  }
  EXPECT_EQ(told(entries, "Standard output"), out);
  EXPECT_EQ(told(entries, "standard error") + told(entries, "Standard error"), err);
  ASSERT_FALSE(entries.empty());
  // The record names the count and the total so far.
  EXPECT_NE(entries.back().message.find(" so far)"), std::string::npos) << entries.back().message;
}

}  // namespace
}  // namespace va::console
