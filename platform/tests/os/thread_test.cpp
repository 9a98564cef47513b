// The joinable thread: what its owner relies on is that the thread's own
// state is gone once `join` returns, and that a thread is never left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <utility>

#include "platform/src/os/thread.hpp"

namespace va::platform {
namespace {

std::atomic<int> thread_state_gone{0};

// Stands for the per-thread data a library keeps and frees at thread exit.
struct ThreadState {
  ~ThreadState() { thread_state_gone.fetch_add(1); }
};

void use_thread_state() {
  thread_local ThreadState state;
  (void)&state;
}

TEST(JoinableThread, ThreadLocalStateIsGoneWhenJoinReturns) {
  thread_state_gone = 0;
  for (int round = 0; round < 50; ++round) {
    auto thread = JoinableThread::start(256 * 1024, use_thread_state);
    ASSERT_TRUE(thread.has_value()) << thread.error().message();
    thread->join();
    ASSERT_EQ(thread_state_gone.load(), round + 1) << "round " << round;
    EXPECT_FALSE(thread->joinable());
    thread->join();  // a second join is harmless
  }
}

TEST(JoinableThread, MovingAndDestroyingJoinTheThread) {
  thread_state_gone = 0;
  {
    auto started = JoinableThread::start(256 * 1024, use_thread_state);
    ASSERT_TRUE(started.has_value());
    JoinableThread owner = std::move(*started);
    EXPECT_FALSE(started->joinable());
    EXPECT_TRUE(owner.joinable());
    JoinableThread other;
    other = std::move(owner);
    EXPECT_TRUE(other.joinable());
  }
  EXPECT_EQ(thread_state_gone.load(), 1);
}

}  // namespace
}  // namespace va::platform
