#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "agent/src/client/event_cache.hpp"
#include "core/src/codec/base64.hpp"
#include "core/src/expr/expr.hpp"
#include "core/src/log/log.hpp"
#include "platform/tests/support/child.hpp"
#include "protocol/src/wire/debug.hpp"
#include "protocol/tests/wire/whole_floats.hpp"

namespace va::client {
namespace {

namespace fs = std::filesystem;
using log::Level;

wire::Packet event_packet(int64_t item, Value value = Value::from_i64(1)) {
  DateTime at(static_cast<int32_t>(days_from_civil({2024, 5, 1})), 12 * 3600, 0);
  return wire::Packet{
      std::nullopt, wire::msg::Event{ValueEvent{ItemId::item(item), std::nullopt, at, value, std::nullopt}}};
}

std::string line_of(const wire::Packet& p) {
  return codec::base64_encode(wire::encode_packet(p).value());
}

std::string plain(const wire::Packet& p) {
  return wire::debug(p, wire::DebugMode::Plain);
}

// The lines the records of a resend count as dropped for not decoding.
std::size_t dropped_lines(const log::CaptureSink& sink) {
  static const std::regex count(R"(^Failed to (decode|deserialize) (\d+) cached events: )");
  std::size_t n = 0;
  for (const auto& e : sink.entries()) {
    std::smatch m;
    if (std::regex_search(e.message, m, count)) n += std::stoull(m[2]);
  }
  return n;
}

class EventCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("va-cache-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    path_ = prepare_cache_path(dir_ / "varagent" / "cache");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string contents() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write_file(std::string_view text) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << text;
  }

  // Runs the resend; `fail_at` (1-based) makes that send fail, with
  // `failure` (a broken pipe unless given).
  ClientResult resend(std::vector<wire::Packet>& sent, int fail_at = 0,
                      std::optional<ClientError> failure = std::nullopt) {
    asio::io_context io;
    std::optional<ClientResult> result;
    int calls = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          result =
              co_await send_cached_events(path_, [&](const wire::Packet& p) -> asio::awaitable<ClientResult> {
                if (++calls == fail_at) {
                  co_return std::unexpected(
                      failure.value_or(ClientError::io(std::make_error_code(std::errc::broken_pipe))));
                }
                sent.push_back(p);
                co_return ClientResult();
              });
        },
        asio::detached);
    io.run();
    return result.value();
  }

  fs::path dir_;
  fs::path path_;
};

TEST_F(EventCacheTest, PathAndDirectory) {
  EXPECT_EQ(path_, dir_ / "varagent" / "cache" / "events.cache");
  EXPECT_TRUE(fs::is_directory(dir_ / "varagent" / "cache"));
  EXPECT_FALSE(fs::exists(path_)) << "the file appears only with the first event";
  EXPECT_EQ(default_cache_dir().filename(), "cache");
  EXPECT_EQ(default_cache_dir().parent_path().filename(), "varagent");
}

TEST_F(EventCacheTest, LinesAreWrittenReadBackAndEmptied) {
  log::ScopedCapture cap;
  auto a = event_packet(1), b = event_packet(2, Value::from_string("two"));
  ASSERT_TRUE(cache_event(path_, a).has_value());
  ASSERT_TRUE(cache_event(path_, b).has_value());
  EXPECT_EQ(contents(), line_of(a) + "\n" + line_of(b) + "\n");
  EXPECT_EQ(cap.sink().count("Cached event to " + path_.string(), "agent::client"), 2u);

  std::vector<wire::Packet> sent;
  ASSERT_TRUE(resend(sent).has_value());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(plain(sent[0]), plain(a));
  EXPECT_EQ(plain(sent[1]), plain(b));
  EXPECT_FALSE(sent[0].id.has_value());
  EXPECT_EQ(cap.sink().count("Sending 2 cached events"), 1u);
  EXPECT_EQ(cap.sink().count("Successfully sent all cached events"), 1u);
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_EQ(fs::file_size(path_), 0u);

  // The next event starts the file again from its first line.
  ASSERT_TRUE(cache_event(path_, b).has_value());
  EXPECT_EQ(contents(), line_of(b) + "\n");
}

// A calculated item's event whose expression holds a whole float of 2^63 or
// more once wrote a text its own reader refused, and the cached line was
// dropped at the resend. Each comes back as the same float; 2.0 as 2.
TEST_F(EventCacheTest, ExpressionsWithWholeFloatsComeBackFromTheFile) {
  log::ScopedCapture cap;
  const auto cases = wire::test::whole_float_cases();
  DateTime at(static_cast<int32_t>(days_from_civil({2024, 5, 1})), 12 * 3600, 0);
  for (const auto& c : cases) {
    auto tree = std::make_shared<const Expr>(Expr::parse(c.text).value());
    wire::Packet p{std::nullopt, wire::msg::Event{ExprEvent{ItemId::item(3), std::nullopt, at, tree}}};
    ASSERT_TRUE(cache_event(path_, p).has_value()) << c.text;
  }
  std::vector<wire::Packet> sent;
  ASSERT_TRUE(resend(sent).has_value());
  EXPECT_EQ(cap.sink().count_containing("Failed to deserialize "), 0u);
  ASSERT_EQ(sent.size(), cases.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto* e = std::get<wire::msg::Event>(sent[i].payload).event.get_if<ExprEvent>();
    ASSERT_TRUE(e && e->expr) << cases[i].text;
    EXPECT_EQ(*e->expr, cases[i].back) << cases[i].text << " came back as " << e->expr->debug();
  }
}

TEST_F(EventCacheTest, ResendDropsBadLinesAndKeepsTheRest) {
  log::ScopedCapture cap;
  auto a = event_packet(1), b = event_packet(2);
  // Two good lines (one with CRLF and surrounding white space), a blank line,
  // a line that is not base64, and one that is base64 but not a packet.
  write_file(line_of(a) + "\r\n\n" + "not base64!\n" + "\u00a0 " + line_of(b) + " \t\r\n" + "AAAA\n");
  std::vector<wire::Packet> sent;
  ASSERT_TRUE(resend(sent).has_value());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(plain(sent[0]), plain(a));
  EXPECT_EQ(plain(sent[1]), plain(b));
  EXPECT_EQ(cap.sink().count("Sending 5 cached events"), 1u);
  EXPECT_EQ(cap.sink().count_containing("Failed to decode 1 cached events: "), 1u);
  EXPECT_EQ(cap.sink().count_containing("Failed to deserialize 1 cached events: "), 1u);
  EXPECT_EQ(fs::file_size(path_), 0u);
}

// A packet too large for one frame can never be sent: cached as it is, it
// would block every later resend. Cached events are replaced first, and a
// line an earlier build wrote is dropped like one that does not decode.
TEST_F(EventCacheTest, AnEventTooLargeForAFrameIsCachedAsAnErrorEvent) {
  log::ScopedCapture cap;
  ASSERT_TRUE(
      cache_event(path_, event_packet(9, Value::from_string(std::string(9u << 20, 'x')))).has_value());
  EXPECT_LT(fs::file_size(path_), 1024u);
  EXPECT_EQ(cap.sink().count_containing("Event of Item(9) too large to send ("), 1u);
  std::vector<wire::Packet> sent;
  ASSERT_TRUE(resend(sent).has_value());
  ASSERT_EQ(sent.size(), 1u);
  const auto* error = std::get<wire::msg::Event>(sent[0].payload).event.get_if<ErrorEvent>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->origin_id, ItemId::item(9));
  EXPECT_TRUE(error->message.view().starts_with("Value too large to send: ")) << error->message.view();
}

TEST_F(EventCacheTest, ResendDropsWhatIsTooLargeForAFrameAndSendsTheRest) {
  log::ScopedCapture cap;
  auto a = event_packet(1), b = event_packet(2), c = event_packet(3), d = event_packet(4);
  wire::WireWriter w;  // no limit: the form an earlier build wrote
  ASSERT_TRUE(wire::encode_packet(w, event_packet(5, Value::from_string(std::string(9u << 20, 'x')))));
  const std::size_t big_size = w.size();
  write_file(line_of(a) + "\n" + codec::base64_encode(w.take()) + "\n" + line_of(b) + "\n" + line_of(c) +
             "\n" + line_of(d) + "\n");
  // The third send (c) is refused for its size, as the session's would be
  // for a line that decodes into a larger packet than it was.
  std::vector<wire::Packet> sent;
  ASSERT_TRUE(resend(sent, 3, ClientError::encoding(wire::WireError::Kind::TooLarge)).has_value());
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(plain(sent[0]), plain(a));
  EXPECT_EQ(plain(sent[1]), plain(b));
  EXPECT_EQ(plain(sent[2]), plain(d));
  EXPECT_EQ(cap.sink().count("Dropping 1 cached events too large to send: the last " +
                             std::to_string(big_size) + " bytes encoded, the limit is 8388608 bytes"),
            1u);
  EXPECT_EQ(cap.sink().count_containing("Dropping 1 cached events too large to send: "), 2u);
  EXPECT_EQ(cap.sink().count("Successfully sent all cached events"), 1u);
  EXPECT_EQ(fs::file_size(path_), 0u);
}

TEST_F(EventCacheTest, FailedSendLeavesTheFileAsItWas) {
  log::ScopedCapture cap;
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(cache_event(path_, event_packet(i)).has_value());
  std::string before = contents();
  std::vector<wire::Packet> sent;
  auto r = resend(sent, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Io);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(contents(), before);
  EXPECT_EQ(cap.sink().count("Failed to send cached event: IO error: Broken pipe"), 1u);
  EXPECT_EQ(cap.sink().count("Successfully sent all cached events"), 0u);
}

TEST_F(EventCacheTest, NoFileOrAnEmptyFileSendsNothing) {
  log::ScopedCapture cap;
  std::vector<wire::Packet> sent;
  ASSERT_TRUE(resend(sent).has_value());
  EXPECT_FALSE(fs::exists(path_));
  write_file("");
  ASSERT_TRUE(resend(sent).has_value());
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_TRUE(cap.sink().entries().empty());
}

TEST_F(EventCacheTest, UnreadableFileEndsTheResendWithCacheError) {
  fs::create_directory(path_);  // there, but not a file that can be read
  std::vector<wire::Packet> sent;
  auto r = resend(sent);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Cache);
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(fs::is_directory(path_));
}

// Whatever is wrong with a line, it is logged and dropped, and the lines
// around it are delivered: bytes that are not UTF-8 (once blocked every
// session), a NUL, a lone carriage return, a huge line, a record cut short.
TEST_F(EventCacheTest, LineThatIsNotUtf8CostsOnlyItself) {
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {"\xff\xfe not text", "Failed to decode 1 cached events: line did not contain valid UTF-8"},
      {line_of(event_packet(7)).substr(0, 8) + "\xc3" + line_of(event_packet(7)).substr(8),
       "Failed to decode 1 cached events: line did not contain valid UTF-8"},
      {"\xed\xa0\x80", "Failed to decode 1 cached events: line did not contain valid UTF-8"},  // a surrogate
      {std::string("AAAA\0AAA", 8), "Failed to decode 1 cached events: "},
      {"AA\rAA", "Failed to decode 1 cached events: "},
      {std::string(1 << 20, '#'), "Failed to decode 1 cached events: "},
      {line_of(event_packet(2)).substr(0, 12), "Failed to deserialize 1 cached events: "},
  };
  for (const auto& [line, record] : damaged) {
    log::ScopedCapture cap;
    auto a = event_packet(1), c = event_packet(3);
    write_file(line_of(a) + "\n" + line + "\n" + line_of(c) + "\n");
    std::vector<wire::Packet> sent;
    ASSERT_TRUE(resend(sent).has_value()) << record;
    ASSERT_EQ(sent.size(), 2u) << record;
    EXPECT_EQ(plain(sent[0]), plain(a));
    EXPECT_EQ(plain(sent[1]), plain(c));
    EXPECT_EQ(cap.sink().count("Sending 3 cached events"), 1u);
    EXPECT_EQ(cap.sink().count_containing(record), 1u) << record;
    EXPECT_EQ(cap.sink().count("Successfully sent all cached events"), 1u);
    EXPECT_EQ(fs::file_size(path_), 0u);
  }
}

TEST_F(EventCacheTest, DamagedLineCostsOnlyItself) {
  log::ScopedCapture cap;
  auto a = event_packet(1), b = event_packet(2), c = event_packet(3);
  ASSERT_TRUE(cache_event(path_, a).has_value());
  // A write that failed half-way (or a process that died during it) left
  // part of a record without its line feed.
  std::string damaged = line_of(b).substr(0, 12);
  {
    std::ofstream out(path_, std::ios::binary | std::ios::app);
    out << damaged;
  }
  ASSERT_TRUE(cache_event(path_, c).has_value());
  EXPECT_EQ(contents(), line_of(a) + "\n" + damaged + "\n" + line_of(c) + "\n");

  std::vector<wire::Packet> sent;
  ASSERT_TRUE(resend(sent).has_value());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(plain(sent[0]), plain(a));
  EXPECT_EQ(plain(sent[1]), plain(c));
  EXPECT_EQ(cap.sink().count_containing("Failed to deserialize 1 cached events: ") +
                cap.sink().count_containing("Failed to decode 1 cached events: "),
            1u);
}

TEST_F(EventCacheTest, SizeLimitTakesOneMoreLineBelowAndNoneAtTheLimit) {
  auto p = event_packet(1);
  std::string line = line_of(p) + "\n";
  {
    // Just below the limit (sparse, ending in a line feed): one more line.
    write_file("");
    fs::resize_file(path_, kCacheFileLimit - 2);
    std::ofstream(path_, std::ios::binary | std::ios::app) << '\n';
    log::ScopedCapture cap;
    ASSERT_EQ(fs::file_size(path_), kCacheFileLimit - 1);
    ASSERT_TRUE(cache_event(path_, p).has_value());
    EXPECT_EQ(fs::file_size(path_), kCacheFileLimit - 1 + line.size());
    EXPECT_EQ(cap.sink().count("Cache file too large, discarding event"), 0u);
  }
  {
    // At the limit: nothing is written, success, one WARN per discarded event.
    write_file("");
    fs::resize_file(path_, kCacheFileLimit);
    log::ScopedCapture cap;
    ASSERT_TRUE(cache_event(path_, p).has_value());
    EXPECT_EQ(fs::file_size(path_), kCacheFileLimit);
    EXPECT_EQ(cap.sink().count("Cache file too large, discarding event", "agent::client"), 1u);
    EXPECT_EQ(cap.sink().count_containing("Cached event to"), 0u);
    ASSERT_TRUE(cache_event(path_, p).has_value());
    EXPECT_EQ(cap.sink().count("Cache file too large, discarding event"), 2u);
  }
}

// The stop's drain writes many events at once: the same lines as one call
// per event, a damaged last record closed first, a packet too large for a
// frame replaced, and the limit met as one call per line would meet it.
TEST_F(EventCacheTest, ManyEventsAtOnceWriteTheLinesOneCallPerEventWould) {
  const std::vector<wire::Packet> packets{event_packet(1),
                                          event_packet(2, Value::from_string(std::string(9u << 20, 'z'))),
                                          event_packet(3, Value::from_string("three"))};
  std::string one_by_one;
  {
    write_file("cut short");
    log::ScopedCapture cap;
    for (const auto& p : packets) ASSERT_TRUE(cache_event(path_, p).has_value());
    one_by_one = contents();
  }
  write_file("cut short");
  log::ScopedCapture cap;
  ASSERT_TRUE(cache_events(path_, packets).has_value());
  EXPECT_EQ(contents(), one_by_one);
  EXPECT_TRUE(contents().starts_with("cut short\n" + line_of(packets[0]) + "\n"));
  EXPECT_EQ(cap.sink().count("Cached 3 events to " + path_.string(), "agent::client"), 1u);
  EXPECT_EQ(cap.sink().count_containing("Event of Item(2) too large to send"), 1u);
  ASSERT_TRUE(cache_events(path_, {}).has_value());
  EXPECT_EQ(contents(), one_by_one) << "nothing to write leaves the file as it was";

  // Just below the limit: lines go in until the file reaches it, the rest
  // are discarded with one WARN.
  write_file("");
  fs::resize_file(path_, kCacheFileLimit - 2);
  std::ofstream(path_, std::ios::binary | std::ios::app) << '\n';
  const std::vector<wire::Packet> three{event_packet(4), event_packet(5), event_packet(6)};
  ASSERT_TRUE(cache_events(path_, three).has_value());
  EXPECT_EQ(fs::file_size(path_), kCacheFileLimit - 1 + line_of(three[0]).size() + 1);
  EXPECT_EQ(cap.sink().count("Cache file too large, discarding 2 events", "agent::client"), 1u);

  auto failed = cache_events(dir_ / "no-such-folder" / "events.cache", three);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().error.kind(), ClientError::Kind::Cache);
  EXPECT_EQ(failed.error().lost, three.size());
}

// A stop drains up to a full room of waiting events (64 MiB, at least 512
// bytes each) into the cache within its bound of about a second. Both ends
// of the room's shapes: the most events it holds, and 64 KiB emits.
TEST_F(EventCacheTest, AFullRoomOfWaitingEventsIsCachedInOrderQuickly) {
  const struct {
    const char* name;
    std::size_t count;
    std::size_t value_bytes;
  } rooms[] = {{"small events", (std::size_t{64} << 20) / 512, 8}, {"64 KiB emits", 1024, 64u << 10}};
  for (const auto& room : rooms) {
    write_file("");
    std::vector<wire::Packet> waiting;
    waiting.reserve(room.count);
    for (std::size_t i = 0; i < room.count; ++i)
      waiting.push_back(
          event_packet(static_cast<int64_t>(i), Value::from_string(std::string(room.value_bytes, 'w'))));
    log::ScopedCapture cap;
    const auto start = std::chrono::steady_clock::now();
    // In batches, as the drain writes them.
    for (std::size_t at = 0; at < waiting.size(); at += 512) {
      ASSERT_TRUE(cache_events(
          path_, std::span(waiting).subspan(at, std::min<std::size_t>(512, waiting.size() - at))));
    }
    const auto took = std::chrono::steady_clock::now() - start;
    std::printf("[ drain ] %s: %zu events, %.1f MiB of lines in %.0f ms\n", room.name, room.count,
                static_cast<double>(fs::file_size(path_)) / (1 << 20),
                std::chrono::duration<double, std::milli>(took).count());
    auto text = read_cache_file(path_);
    ASSERT_TRUE(text && *text);
    const auto lines = cache_lines(**text);
    ASSERT_EQ(lines.size(), room.count) << room.name;
    for (std::size_t i = 0; i < lines.size(); i += 997) {
      auto packet = decode_cache_line(lines[i]);
      ASSERT_TRUE(packet && *packet);
      EXPECT_EQ(std::get<wire::msg::Event>((**packet).payload).event.origin_id(),
                ItemId::item(static_cast<int64_t>(i)))
          << room.name << ": in order";
    }
    // A generous bound for a busy machine; the figure printed is what matters.
    EXPECT_LT(took, std::chrono::seconds(10) * test::kSanitizerSlowdown) << room.name;
  }
}

// A file system that fills up in the middle of a write (a file size limit
// stands in for it): the lines the file took whole count as written, the
// one cut short and those not reached as lost, so that a caller's records
// add up to every event; the next call closes the cut line, which costs only
// its own event.
TEST_F(EventCacheTest, AWriteCutShortCountsTheLinesWrittenWholeAndTheRestAsLost) {
  // Lines of one length, and enough of them for more than one write.
  const wire::Packet packet = event_packet(7, Value::from_string(std::string(40, 'x')));
  const std::size_t line = line_of(packet).size() + 1;
  const std::size_t per_write = ((std::size_t{4} << 20) + line - 1) / line;
  const std::vector<wire::Packet> packets(per_write + 1000, packet);
  const struct {
    const char* name;
    std::string before;  // the file's bytes before the call
    std::size_t room;    // bytes the file may grow by
    std::size_t whole;   // lines it takes whole
  } cases[] = {
      {"nothing fits", "", 0, 0},
      {"cut in a line", "", 10 * line + line / 2, 10},
      {"at a line's end", "", 10 * line, 10},
      {"after a damaged record", "cut", 1 + 5 * line + 2, 5},
      {"in the second write", "", (per_write + 3) * line + 1, per_write + 3},
  };
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit unlimited{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.before);
    log::ScopedCapture cap;
    rlimit limited = unlimited;
    limited.rlim_cur = c.before.size() + c.room;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    auto result = cache_events(path_, packets);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &unlimited), 0);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().error.kind(), ClientError::Kind::Cache);
    EXPECT_EQ(result.error().counts.written, c.whole);
    EXPECT_EQ(result.error().lost, packets.size() - c.whole);
    EXPECT_EQ(fs::file_size(path_), c.before.size() + c.room);
    EXPECT_EQ(cap.sink().count("Cached " + std::to_string(c.whole) + " events to " + path_.string()),
              c.whole ? 1u : 0u);

    // With room again: the cut line is closed, and only its event is lost.
    ASSERT_TRUE(cache_events(path_, std::span(&packet, 1)).has_value());
    auto text = read_cache_file(path_);
    ASSERT_TRUE(text && *text);
    std::size_t decoded = 0;
    for (std::string_view l : cache_lines(**text)) {
      if (auto p = decode_cache_line(l); p && *p) ++decoded;
    }
    EXPECT_EQ(decoded, c.whole + 1);
  }
  ::sigaction(SIGXFSZ, &old, nullptr);
}

// A write cut at every byte of a few records, on a clean file and after a
// damaged record: each record counts once (written when the file holds its
// whole text, its line feed alone may be missing; lost otherwise), the file
// decodes to exactly those written, and the next append neither loses them
// nor turns the cut record into one that decodes.
TEST_F(EventCacheTest, AWriteCutAtEveryByteCountsEachRecordOnceAndDecodesToThoseWritten) {
  const std::vector<wire::Packet> packets = {event_packet(1),
                                             event_packet(2, Value::from_string(std::string(70, 'y'))),
                                             event_packet(3), event_packet(4, Value::from_string("z"))};
  const wire::Packet next = event_packet(5);
  struct Start {
    const char* name;
    std::string before;
    bool before_decodes;  // a whole record without its line feed
  };
  const Start starts[] = {{"clean file", "", false},
                          {"after a damaged record", line_of(event_packet(9)).substr(0, 9), false},
                          {"after a record without its line feed", line_of(event_packet(8)), true}};
  std::size_t bytes = 0;
  for (const auto& p : packets) bytes += line_of(p).size() + 1;
  for (const auto& start : starts) {
    SCOPED_TRACE(start.name);
    // What the start holds that decodes: the record without its line feed.
    const std::vector<std::string> kept =
        start.before_decodes ? std::vector<std::string>{plain(event_packet(8))} : std::vector<std::string>{};
    const std::size_t closing = start.before.empty() ? 0 : 1;
    for (std::size_t cut = 0; cut < bytes + closing; ++cut) {
      SCOPED_TRACE(cut);
      write_file(start.before);
      std::size_t left = cut;
      set_cache_write_gate([&left](std::size_t& n) -> std::error_code {
        if (n <= left) {
          left -= n;
          return {};
        }
        n = left;
        left = 0;
        return std::make_error_code(std::errc::no_space_on_device);
      });
      auto result = append_events(path_, packets);
      set_cache_write_gate(nullptr);
      ASSERT_FALSE(result.has_value());
      const std::size_t written = result.error().counts.written;
      EXPECT_EQ(written + result.error().lost, packets.size());

      auto decoded = [&] {
        std::vector<std::string> got;
        auto text = read_cache_file(path_);
        if (!text || !*text) return got;
        for (std::string_view l : cache_lines(**text)) {
          if (auto p = decode_cache_line(l); p && *p) got.push_back(plain(**p));
        }
        return got;
      };
      std::vector<std::string> expected = kept;
      for (std::size_t i = 0; i < written; ++i) expected.push_back(plain(packets[i]));
      EXPECT_EQ(decoded(), expected) << "what a start reads now";
      ASSERT_TRUE(append_events(path_, std::span(&next, 1)).has_value());
      expected.push_back(plain(next));
      EXPECT_EQ(decoded(), expected) << "what a start reads after the next append";
    }
  }
}

// A start on a cache of 1,000,000 lines that do not decode logs their
// counts, not a record per line (which wrote about 98 MB of log here).
TEST_F(EventCacheTest, AMillionDamagedLinesCostTheLogAFewRecords) {
  constexpr std::size_t kLines = 1'000'000;
  {
    std::string text;
    for (std::size_t i = 0; i < kLines; ++i) text += i % 2 ? "not base64!\n" : "AAAA\n";
    write_file(text);
  }
  log::ScopedCapture cap;
  const auto began = std::chrono::steady_clock::now();
  std::vector<wire::Packet> sent;
  ASSERT_TRUE(resend(sent).has_value());
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_TRUE(sent.empty());
  std::size_t records = 0, log_bytes = 0;
  for (const auto& e : cap.sink().entries()) {
    ++records;
    // A file record: time, level, target, message and line feed.
    log_bytes += 28 + 6 + e.target.size() + 2 + e.message.size() + 1;
  }
  EXPECT_EQ(dropped_lines(cap.sink()), kLines) << "every line counted";
  // At most one record of each kind a second, and the last ones.
  EXPECT_LE(records, 2 * (static_cast<std::size_t>(took) + 2) + 3);
  std::printf("[ damaged cache ] %zu lines: %zu records, about %zu bytes of log, in %.2f s\n", kLines,
              records, log_bytes, took);
}

// The counts of many calls, logged at most once a period: ten seconds of a
// batch every 10 ms (some cut short by a failing disk) make a handful of
// records a second, not one per event, and their counts add up to every
// event.
TEST(CacheRecordsTest, ManyCallsMakeAFewRecordsWhoseCountsAddUp) {
  log::ScopedCapture cap;
  const fs::path path = "/var/data/cache/events.cache";
  CacheRecords records(path, "during reconnection");
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::size_t written = 0, discarded = 0, lost = 0;
  for (int ms = 0; ms < 10'000; ms += 10) {
    if (ms % 1000 == 500) {
      records.add(std::unexpected(CacheFailure{ClientError::cache("No space left on device"), {1, 0}, 4}));
      written += 1;
      lost += 4;
    } else {
      records.add(CacheCounts{3, 2});
      written += 3;
      discarded += 2;
    }
    records.log_if_due(start + std::chrono::milliseconds(ms));
  }
  records.log();
  std::size_t cached_records = 0, discard_records = 0, failure_records = 0;
  std::size_t cached = 0, dropped = 0, failed = 0;
  for (const auto& e : cap.sink().entries()) {
    std::size_t n = 0;
    if (std::sscanf(e.message.c_str(), "Cached %zu events to", &n) == 1) {
      ++cached_records;
      cached += n;
      EXPECT_EQ(e.message, "Cached " + std::to_string(n) + " events to " + path.string());
      EXPECT_EQ(e.level, Level::Info);
    } else if (std::sscanf(e.message.c_str(), "Cache file too large, discarding %zu events", &n) == 1) {
      ++discard_records;
      dropped += n;
      EXPECT_EQ(e.level, Level::Warn);
    } else if (std::sscanf(e.message.c_str(), "Failed to cache %zu events during reconnection:", &n) == 1) {
      ++failure_records;
      failed += n;
      EXPECT_TRUE(e.message.ends_with(": Cache error: No space left on device")) << e.message;
      EXPECT_EQ(e.level, Level::Error);
    } else {
      ADD_FAILURE() << "unexpected record: " << e.message;
    }
  }
  EXPECT_EQ(cached, written);
  EXPECT_EQ(dropped, discarded);
  EXPECT_EQ(failed, lost);
  // One a second and one at the end, of each kind.
  EXPECT_LE(cached_records, 11u);
  EXPECT_LE(discard_records, 11u);
  EXPECT_LE(failure_records, 11u);
  EXPECT_GE(cached_records, 10u) << "the records come as the seconds pass, not only at the end";
  EXPECT_TRUE(cap.sink().entries().front().message.starts_with("Cache file too large, discarding 2 events"))
      << "the first call's records come at once";
}

TEST_F(EventCacheTest, MissingDirectoryFailsEveryCallWithCacheError) {
  fs::path blocked = dir_ / "blocked";
  std::ofstream(blocked) << "a file where a folder should be";
  fs::path path = prepare_cache_path(blocked / "cache");  // creating it fails silently
  EXPECT_EQ(path, blocked / "cache" / "events.cache");
  for (int i = 0; i < 2; ++i) {
    auto r = cache_event(path, event_packet(1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ClientError::Kind::Cache);
    EXPECT_EQ(r.error().display(), "Cache error: Not a directory");
  }
}

TEST_F(EventCacheTest, UnreadableMetadataIsAnIoError) {
  // A device opens for appending but has no file size.
  auto r = cache_event("/dev/null", event_packet(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Io);
  EXPECT_TRUE(r.error().display().starts_with("IO error: ")) << r.error().display();
}

TEST_F(EventCacheTest, SecretsAreMaskedInTheResendLogButSentUnchanged) {
  log::ScopedCapture cap(Level::Debug);
  auto p = event_packet(1, Value::from_pairs({{"password", Value::from_string("hunter2")}}));
  ASSERT_TRUE(cache_event(path_, p).has_value());
  std::vector<wire::Packet> sent;
  ASSERT_TRUE(resend(sent).has_value());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(plain(sent[0]).find("hunter2"), std::string::npos);
  EXPECT_EQ(cap.sink().count_containing("Sending cached event: "), 1u);
  EXPECT_EQ(cap.sink().count_containing("hunter2"), 0u);
}

// A file of random lines: good records, records broken at random places,
// random bytes. Every line is taken on its own: the resend sends exactly the
// packets of the lines that decode, in file order, logs one record per line
// that does not, and empties the file.
TEST_F(EventCacheTest, RandomFilesSendEveryLineThatDecodesAndNothingElse) {
  std::mt19937_64 rng(31);
  for (int round = 0; round < 200; ++round) {
    log::ScopedCapture cap;
    std::string file;
    std::vector<std::string> want;  // plain forms of the packets that must be sent
    std::size_t bad = 0;
    std::size_t lines = 1 + rng() % 12;
    for (std::size_t k = 0; k < lines; ++k) {
      std::string line;
      switch (rng() % 4) {
        case 0:
        case 1:
          line = line_of(event_packet(static_cast<int64_t>(rng() % 1000), Value::from_i64(rng() % 7)));
          break;
        case 2: {
          line = line_of(event_packet(static_cast<int64_t>(rng() % 1000)));
          std::size_t at = rng() % line.size();
          switch (rng() % 3) {
            case 0: line[at] = static_cast<char>(rng() % 256); break;
            case 1: line.erase(at, 1 + rng() % 5); break;
            default: line.insert(at, 1, static_cast<char>(rng() % 256));
          }
          break;
        }
        default:
          for (std::size_t n = rng() % 40; n > 0; --n) line += static_cast<char>(rng() % 256);
      }
      // Each line is judged the way the reader must judge it on its own.
      const std::string alone = line + "\n";
      for (std::string_view part : cache_lines(alone)) {
        auto packet = decode_cache_line(part);
        if (!packet) {
          ++bad;
        } else if (*packet) {
          want.push_back(plain(**packet));
        }
      }
      file += line + "\n";
    }
    write_file(file);
    std::vector<wire::Packet> sent;
    ASSERT_TRUE(resend(sent).has_value()) << "round " << round;
    std::vector<std::string> got;
    for (const auto& p : sent) got.push_back(plain(p));
    EXPECT_EQ(got, want) << "round " << round;
    EXPECT_EQ(dropped_lines(cap.sink()), bad) << "round " << round;
    EXPECT_EQ(fs::file_size(path_), 0u);
  }
}

TEST(CacheLines, SplittingCountsAndTrimming) {
  EXPECT_EQ(cache_lines("a\nb\n").size(), 2u);
  EXPECT_EQ(cache_lines("a\nb").size(), 2u);
  EXPECT_EQ(cache_lines("a\r\n\nb\n").size(), 3u);
  EXPECT_EQ(cache_lines("\n").size(), 1u);
  EXPECT_EQ(cache_lines("a\r\n")[0], "a");
  EXPECT_EQ(cache_lines("a\r")[0], "a\r") << "a carriage return not before a line feed stays";
  EXPECT_EQ(trim_white_space(" \t\u3000x y\u00a0\u2029\r"), "x y");
  EXPECT_EQ(trim_white_space("\u00a0"), "");
}

}  // namespace
}  // namespace va::client
