/*
 * Checks that log calls with no sink installed are dropped, and that a ScopedCapture at Info level
 * records the Info and Error entries in call order, skips Debug, counts matches by text and
 * target, and uninstalls itself when it leaves scope.
 */
#include <gtest/gtest.h>

#include "core/src/log/log.hpp"

namespace va::log {
namespace {

TEST(Log, DroppedWithoutSinkAndCapturedWithOne) {
  info("scheduler", "before {}", 1);  // no sink: must not crash
  {
    ScopedCapture capture(Level::Info);
    info("scheduler", "Item {} done", 42);
    debug("scheduler", "hidden");
    error("agent::client", "boom");
    auto entries = capture.sink().entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].target, "scheduler");
    EXPECT_EQ(entries[0].message, "Item 42 done");
    EXPECT_EQ(entries[1].level, Level::Error);
    EXPECT_EQ(capture.sink().count("boom", "agent::client"), 1u);
  }
  EXPECT_EQ(current_sink(), nullptr);
}

}  // namespace
}  // namespace va::log
