// The event cache's thread when a job throws (no memory for the whole file's
// text, say): the step that posted the job gets the failure as a value, the
// thread goes on with the next job, and a caching step that throws midway
// counts as a failed write does (what the file holds whole as written, the
// rest as lost, the stop's ledger let go of the written alone).
#include "agent/src/session/cache_io.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <expected>
#include <fstream>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/src/session/context.hpp"
#include "agent/src/session/stop_bound.hpp"
#include "core/src/async/channel.hpp"
#include "platform/tests/support/child.hpp"

namespace va::session {
namespace {

template <typename T>
T run_on_io(asio::awaitable<T> work) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T r) {
    if (e) std::rethrow_exception(e);
    result = std::move(r);
  });
  io.run();
  return std::move(*result);
}

using Answer = std::expected<std::thread::id, std::string>;

TEST(CacheIo, AJobThatThrowsAnswersItsFailureAndTheThreadGoesOn) {
  CacheIo io;
  const auto failed = [](std::string_view what) { return std::unexpected(std::string(what)); };
  struct Case {
    const char* what;
    std::function<void()> job;
    std::string answer;
  };
  const std::string long_text(400, 'x');
  const Case cases[] = {
      {"no memory", [] { throw std::bad_alloc(); }, "not enough memory"},
      {"a failure with its text", [] { throw std::runtime_error("the file is gone"); }, "the file is gone"},
      {"a text cut to the room", [&] { throw std::runtime_error(long_text); }, std::string(159, 'x')},
      {"not an exception", [] { throw 7; }, "an unknown failure"},
  };
  std::thread::id cache_thread;
  for (const auto& c : cases) {
    const auto job = [&c]() -> Answer {
      c.job();
      return std::this_thread::get_id();
    };
    const Answer got = run_on_io(io.run(job, failed));
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.answer) << c.what;
    // The same thread takes the next job.
    const Answer next = run_on_io(io.run([]() -> Answer { return std::this_thread::get_id(); }, failed));
    ASSERT_TRUE(next) << c.what << ": " << next.error();
    EXPECT_NE(*next, std::this_thread::get_id());
    if (cache_thread == std::thread::id()) cache_thread = *next;
    EXPECT_EQ(*next, cache_thread) << c.what;
  }
}

std::vector<wire::Packet> skip_events(std::size_t n) {
  std::vector<wire::Packet> packets;
  for (std::size_t i = 0; i < n; ++i)
    packets.push_back(wire::Packet{
        std::nullopt, wire::msg::Event{Event(SkipEvent{ItemId::item(static_cast<int64_t>(i))})}});
  return packets;
}

// The write of a batch throws after its first slice reached the file.
TEST(CacheIo, ACachingStepThatThrowsCountsAsAFailedWrite) {
  test::TempDir dir;
  auto context = ClientContext::create("throws", SchedulerHandle(async::channel<SchedulerCommand>().first),
                                       async::channel<Event>().second, dir.path());
  int slices = 0;
  client::set_cache_write_gate([&](std::size_t&) -> std::error_code {
    if (++slices > 1) throw std::bad_alloc();
    return {};
  });
  // Enough small events for several slices of the write.
  std::vector<wire::Packet> batch = skip_events(40000);
  const std::size_t total = batch.size();
  const auto held_before = stop_held();
  stop_holds(total);
  const auto cached = run_on_io(append_held_off(context, batch));
  client::set_cache_write_gate(nullptr);
  ASSERT_FALSE(cached);
  EXPECT_EQ(slices, 2);
  EXPECT_EQ(cached.error().error.display(), "Cache error: not enough memory");
  const std::size_t written = cached.error().counts.written;
  EXPECT_GT(written, 0u);
  EXPECT_EQ(written + cached.error().lost, total);
  // The batch comes back as it went.
  EXPECT_EQ(batch.size(), total);
  // Those the file holds whole were let go as they landed; the rest are the
  // caller's to settle.
  EXPECT_EQ(stop_held() - held_before, static_cast<std::int64_t>(total - written));
  stop_settle(total - written, [] {});
  std::ifstream in(context.cache_path);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  std::size_t whole = 0;
  for (auto line : client::cache_lines(text)) whole += client::decode_cache_line(line).has_value();
  EXPECT_EQ(whole, written);

  // The thread goes on: the next batch is cached whole behind them.
  std::vector<wire::Packet> more = skip_events(3);
  stop_holds(more.size());
  const auto next = run_on_io(append_held_off(context, more));
  ASSERT_TRUE(next) << next.error().error.display();
  EXPECT_EQ(next->written, 3u);
  EXPECT_EQ(stop_held(), held_before);
}

}  // namespace
}  // namespace va::session
