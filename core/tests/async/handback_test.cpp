// Completions handed back from threads outside the caller's io context: they
// run on that context, keep it from running out of work meanwhile, and never
// touch it once it may be gone, even when its owner destroys it the moment
// the result is seen.
#include <gtest/gtest.h>

#include <asio/async_result.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "core/src/async/handback.hpp"
#include "core/src/async/oneshot.hpp"
#include "core/src/async/runtime.hpp"

namespace va::async {
namespace {

using namespace std::chrono_literals;

TEST(ForeignCompletion, RunsOnTheCallersContextWhichWaitsForIt) {
  asio::io_context context;  // no work guard: only the completion keeps run() going
  std::atomic<bool> ran = false;
  std::thread::id ran_on;
  ForeignCompletion completion(context.get_executor(), [&] {
    ran_on = std::this_thread::get_id();
    ran = true;
  });
  std::thread worker([&] {
    std::this_thread::sleep_for(50ms);
    completion.complete();
    completion.complete();  // only the first counts
  });
  context.run();
  worker.join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(context.poll(), 0u) << "the second complete posted again";
}

// The context goes first: the pending completion is destroyed with it, while
// its objects still exist, and a later complete() does nothing.
TEST(ForeignCompletion, AContextThatEndsFirstDropsThePendingCompletion) {
  auto token = std::make_shared<int>(0);
  std::optional<asio::io_context> context(std::in_place);
  ForeignCompletion completion(context->get_executor(), [token] { ++*token; });
  EXPECT_EQ(token.use_count(), 2);
  context.reset();
  EXPECT_EQ(token.use_count(), 1) << "the completion outlived its context";
  std::thread([&] { completion.complete(); }).join();
  EXPECT_EQ(*token, 0);
}

// A value made on a thread of its own and handed back through a completion.
// The initiation passes the completion on as its very last step: once the
// worker has it, the waiting coroutine may resume, finish and free its frame.
using Mailbox = std::promise<std::shared_ptr<ForeignCompletion>>;

asio::awaitable<int> from_worker(std::shared_ptr<Mailbox> mailbox, std::shared_ptr<int> value) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(int)>(
      [](auto handler, std::shared_ptr<Mailbox> mailbox, std::shared_ptr<int> value) {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        auto done = std::make_shared<ForeignCompletion>(
            ex, [handler = std::move(handler), value]() mutable { std::move(handler)(*value); });
        mailbox->set_value(std::move(done));
      },
      asio::use_awaitable, std::move(mailbox), std::move(value));
}

// The owner destroys its runtime as soon as it has the result, while the
// handing thread may still be inside the hand-over (the thread sanitizer and
// the address sanitizer see the difference; a plain build only must not crash).
TEST(ForeignCompletion, TheCallerMayEndItsRuntimeTheMomentItHasTheResult) {
  for (int round = 0; round < 200; ++round) {
    auto mailbox = std::make_shared<Mailbox>();
    auto value = std::make_shared<int>(0);
    std::thread worker([completion = mailbox->get_future(), value]() mutable {
      auto done = completion.get();
      *value = 42;
      done->complete();
    });
    {
      Runtime rt(2);
      ASSERT_EQ(rt.block_on(from_worker(mailbox, value)), 42);
    }
    worker.join();
  }
}

TEST(ForeignCompletion, AOneShotSentFromAnotherThreadLikewise) {
  for (int round = 0; round < 200; ++round) {
    std::thread worker;
    {
      Runtime rt(2);
      auto [tx, rx] = oneshot<int>();
      worker = std::thread([tx = std::move(tx)]() mutable {
        std::this_thread::yield();
        (void)std::move(tx).send(7);
      });
      auto got = rt.block_on(rx.recv());
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(*got, 7);
    }
    worker.join();
  }
}

}  // namespace
}  // namespace va::async
