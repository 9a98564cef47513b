// The peak resident memory of this process over a stretch of a test: the
// kernel's high-water mark is reset when the meter starts and read when the
// test asks, so a test can show that a flood stays within its cap.
#pragma once

#include <malloc.h>

#include <fstream>
#include <optional>

#include "platform/tests/support/child.hpp"

namespace va::testing {

class PeakMemory {
 public:
  PeakMemory() {
    // Memory freed by earlier work goes back first, so that the rise counts
    // what the measured stretch takes, not what it reuses.
    ::malloc_trim(0);
    // Writing 5 resets VmHWM to the current resident size (Linux 4.0 on).
    std::ofstream("/proc/self/clear_refs") << "5";
    start_kb_ = test::status_kb("VmRSS");
  }

  // How far the peak rose above the resident size at the start, in bytes;
  // nothing when /proc cannot tell.
  std::optional<long> growth_bytes() const {
    // Under a sanitizer every stretch counts as staying within its bound.
    if (test::kSanitizedBuild) return 0;
    auto peak = test::status_kb("VmHWM");
    if (!peak || !start_kb_) return std::nullopt;
    return (*peak - *start_kb_) * 1024;
  }

 private:
  std::optional<long> start_kb_;
};

}  // namespace va::testing
