#include "net/src/telnet/telnet.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "net/tests/support/peak_memory.hpp"

namespace va::net {
namespace {

using namespace std::chrono_literals;

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

TEST(TelnetReader, TurnsBytesIntoLinesAndOptions) {
  TelnetReader reader;
  std::vector<TelnetItem> items;
  // Carriage returns and escapes dropped, an escaped 0xFF kept, go-ahead and
  // a subnegotiation skipped, an option request handed on.
  std::string input = "a\r\x1b" + bytes({255, 255}) + bytes({255, 249}) + "b\n" +
                      bytes({255, 250, 24, 1, 255, 240}) + bytes({255, 253, 24}) + "par";
  ASSERT_TRUE(reader.feed(input, items));
  ASSERT_EQ(items.size(), 3u);
  auto* first = std::get_if<TelnetLine>(&items[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, "a" + bytes({255}) + "b\n");
  EXPECT_TRUE(first->complete);
  auto* option = std::get_if<TelnetOption>(&items[1]);
  ASSERT_TRUE(option);
  EXPECT_EQ(option->command, 253);
  EXPECT_EQ(option->option, 24);
  auto* partial = std::get_if<TelnetLine>(&items[2]);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->bytes, "par");
  EXPECT_FALSE(partial->complete);

  // A command cut by the end of the data waits for the rest.
  items.clear();
  ASSERT_TRUE(reader.feed(bytes({255}), items));
  ASSERT_TRUE(reader.feed(bytes({251, 1}) + "x\n", items));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<TelnetOption>(items[0]));

  auto bad = TelnetReader().feed(bytes({255, 5}), items);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Unknown IAC command `5`.");
}

TEST(TelnetText, ColourCodesAndDecoding) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{{"[32mgreen[0m", "green[0m"},
                                         {"[100mx", "x"},
                                         {"[1234m", "[1234m"},
                                         {"a[12", "a[12"},
                                         {"[[12m]", "[]"}}) {
    EXPECT_EQ(strip_colour_codes(c.in), c.out) << c.in;
  }
  EXPECT_EQ(decode_device_text("ok\xc3\xa9"), "ok\xc3\xa9");
  EXPECT_EQ(decode_device_text("\xd6\xd0\xce\xc4"), "\xe4\xb8\xad\xe6\x96\x87");  // GB18030
  EXPECT_EQ(decode_device_text("\x80\xff"), std::nullopt);
}

std::string collect(std::string_view cmd, std::vector<TelnetLine> lines, bool* done = nullptr) {
  TelnetCollector collector(cmd, TelnetOptions{}.prompts);
  for (const auto& line : lines) {
    auto r = collector.take(line);
    if (!r) return "error: " + r.error().display();
    if (*r) {
      if (done) *done = true;
      return collector.result();
    }
  }
  if (done) *done = false;
  return collector.result();
}

TEST(TelnetCollector, DropsTheEchoOnlyWhenTheDeviceEchoes) {
  bool done = false;
  // Greeting prompt, then the echo behind it, two lines and the prompt.
  EXPECT_EQ(
      collect(
          "show ver",
          {{"router> ", false}, {"show ver\n", true}, {"one\n", true}, {"two\n", true}, {"router> ", false}},
          &done),
      "one\ntwo\n");
  EXPECT_TRUE(done);
  // No echo: the first line is output, the greeting prompt is not.
  EXPECT_EQ(collect("show ver", {{"router> ", false}, {"one\n", true}, {"router# ", false}}, &done), "one\n");
  EXPECT_TRUE(done);
  // Typed ahead: the echo comes first, then the prompt in front of the output.
  EXPECT_EQ(collect("echo hi", {{"echo hi\n", true}, {"# hi\n", true}, {"# ", false}}), "hi\n");
  // Two command lines, two echoes.
  EXPECT_EQ(collect("a\nb", {{"a\n", true}, {"b\n", true}, {"out\n", true}, {"$ ", false}}), "out\n");
  // A line that arrives in pieces, and the prompt at the end of a piece.
  EXPECT_EQ(
      collect("x",
              {{"x\n", true}, {"hal", false}, {"f\n", true}, {"ne", false}, {"xt\n", true}, {"#", false}},
              &done),
      "half\nnext\n");
  EXPECT_TRUE(done);
  EXPECT_EQ(collect("x", {{"x\n", true}, {"\xff\xfe\n", true}}), "error: Parse string error.");
}

// The echo is recognised when the typed command holds text that the reader
// or the colour rule changes on the way back: both sides are compared after
// the same processing.
TEST(TelnetCollector, EchoOfACommandHoldingColourTextOrControlBytes) {
  struct Case {
    const char* name;
    std::string cmd;
    std::vector<TelnetLine> lines;  // as the reader hands them on
    std::string want;
  };
  const std::vector<Case> cases = {
      {"colour pattern in the command",
       "printf '\\033[32mgreen\\033[0m\\n'",
       {{"printf '\\033[32mgreen\\033[0m\\n'\n", true}, {"[32mgreen[0m\n", true}, {"$ ", false}},
       "green[0m\n"},
      {"behind a prompt, in pieces",
       "echo [100mx",
       {{"router> echo [1", false}, {"00mx\n", true}, {"[100mx\n", true}, {"router> ", false}},
       "x\n"},
      {"tab and carriage return typed", "a\tb\r", {{"ab\n", true}, {"out\n", true}, {"# ", false}}, "out\n"},
      {"a line that only looks like the command is output",
       "echo [32mx",
       {{"echo [32my\n", true}, {"z\n", true}, {"# ", false}},
       "echo y\nz\n"},
  };
  for (const auto& c : cases) {
    bool done = false;
    EXPECT_EQ(collect(c.cmd, c.lines, &done), c.want) << c.name;
    EXPECT_TRUE(done) << c.name;
  }
}

// Where the reads fell inside a line does not change the output: the line's
// colour codes are removed from it whole, and the first output line loses
// its leading prompt whether it came in one piece or several.
TEST(TelnetCollector, ALineInPiecesGivesTheOutputOfTheWholeLine) {
  struct Case {
    const char* name;
    std::vector<TelnetLine> whole;
    std::vector<TelnetLine> pieces;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a colour code cut after its digits",
       {{"x\n", true}, {"one\n", true}, {"[12mtwo\n", true}, {"# ", false}},
       {{"x\n", true}, {"one\n", true}, {"[12", false}, {"mtwo\n", true}, {"# ", false}},
       "one\ntwo\n"},
      {"a colour code cut after its bracket, in three pieces",
       {{"x\n", true}, {"a[123mb\n", true}, {"# ", false}},
       {{"x\n", true}, {"a[", false}, {"1", false}, {"23mb\n", true}, {"# ", false}},
       "ab\n"},
      {"text that only looks like a cut colour code stays",
       {{"x\n", true}, {"[1234m [1x\n", true}, {"# ", false}},
       {{"x\n", true}, {"[12", false}, {"34m [1", false}, {"x\n", true}, {"# ", false}},
       "[1234m [1x\n"},
      {"the first output line behind the prompt, cut",
       {{"x\n", true}, {"# result\n", true}, {"# ", false}},
       {{"x\n", true}, {"# re", false}, {"sult\n", true}, {"# ", false}},
       "result\n"},
  };
  for (const auto& c : cases) {
    bool done = false;
    EXPECT_EQ(collect("x", c.whole, &done), c.want) << c.name << " (whole)";
    EXPECT_TRUE(done) << c.name;
    EXPECT_EQ(collect("x", c.pieces, &done), c.want) << c.name << " (in pieces)";
    EXPECT_TRUE(done) << c.name;
  }
}

// Each DO is refused with WONT and each WILL with DONT, once per option;
// refusals and repeats get no answer.
TEST(TelnetNegotiation, RefusesEachRequestOnce) {
  constexpr char kIac = '\xff', kDo = '\xfd', kDont = '\xfe', kWill = '\xfb', kWont = '\xfc';
  auto option = [](char command, uint8_t number) {
    return TelnetItem{TelnetOption{static_cast<uint8_t>(command), number}};
  };
  TelnetNegotiation negotiation;
  EXPECT_EQ(
      negotiation.answers({option(kDo, 1), TelnetLine{"text\n", true}, option(kWill, 3), option(kDo, 1)}),
      std::string({kIac, kWont, '\x01', kIac, kDont, '\x03'}));
  EXPECT_EQ(negotiation.answers({option(kDo, 1), option(kWill, 3), option(kDont, 5), option(kWont, 6)}), "");
  EXPECT_EQ(negotiation.answers({option(kWill, 1)}), std::string({kIac, kDont, '\x01'}));
}

std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "/" + name;
}

// The fake device of fake_device.py serving the given modes in turn.
class FakeDevice {
 public:
  explicit FakeDevice(const std::string& modes) : record_(temp_path("telnet-record")) {
    std::filesystem::remove(record_);
    std::string command =
        "python3 " + std::string(VA_TELNET_FAKE_DEVICE) + " --record " + record_ + " " + modes;
    pipe_ = ::popen(command.c_str(), "r");
    char line[32] = {};
    if (pipe_ && std::fgets(line, sizeof line, pipe_)) port_ = static_cast<uint16_t>(std::atoi(line));
  }
  ~FakeDevice() {
    if (pipe_) ::pclose(pipe_);
  }
  uint16_t port() const { return port_; }
  // What the client sent, once it holds at least `size` bytes (the device
  // records the client's last bytes after the client has finished).
  std::string recorded(std::size_t size) const {
    std::string text;
    for (int i = 0; i < 100; ++i) {
      std::ifstream in(record_, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      text = s.str();
      if (text.size() >= size) break;
      std::this_thread::sleep_for(20ms);
    }
    return text;
  }

 private:
  std::string record_;
  FILE* pipe_ = nullptr;
  uint16_t port_ = 0;
};

std::expected<std::string, TelnetError> execute(uint16_t port, std::string cmd, TelnetOptions options = {}) {
  asio::io_context io;
  std::optional<std::expected<std::string, TelnetError>> result;
  asio::co_spawn(io, telnet_execute("127.0.0.1", port, std::move(cmd), options),
                 [&](std::exception_ptr e, std::expected<std::string, TelnetError> r) {
                   if (e) std::rethrow_exception(e);
                   result = std::move(r);
                 });
  io.run();
  return std::move(*result);
}

TEST(TelnetSession, AgainstAFakeDevice) {
  FakeDevice device("echo noecho silent close badiac");
  ASSERT_NE(device.port(), 0);

  auto echoed = execute(device.port(), "show ver");
  ASSERT_TRUE(echoed) << echoed.error().display();
  EXPECT_EQ(echoed.value(), "line one[0m\nline two\n");
  // The command line went out with one line feed, the options were refused.
  std::string expected_sent = "show ver\n" + bytes({255, 252, 24, 255, 254, 1});
  EXPECT_EQ(device.recorded(expected_sent.size()), expected_sent);

  auto plain = execute(device.port(), "show ver\n");
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ(plain.value(), "alpha\nbeta\n");

  TelnetOptions quick;
  quick.io_timeout = 300ms;
  auto silent = execute(device.port(), "x", quick);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().display(), "`read next framed` Operation timeout.");

  auto closed = execute(device.port(), "x");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(), "No more data.");

  auto bad = execute(device.port(), "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Unknown IAC command `5`.");
}

// A device that never stops sending: without line feeds (one line without
// end) and as whole lines without a prompt. Each run ends at the cap with
// its error, and the process's peak memory stays near the cap.
TEST(TelnetSession, AFloodingDeviceEndsAtTheCap) {
  struct Case {
    const char* mode;
    const char* error;
  } cases[] = {
      {"flood", "line exceeds the limit of 16777216 bytes"},
      {"floodlines", "output exceeds the limit of 16777216 bytes"},
  };
  FakeDevice device("flood floodlines");
  ASSERT_NE(device.port(), 0);
  for (const auto& c : cases) {
    va::testing::PeakMemory meter;
    auto out = execute(device.port(), "x");
    const auto growth = meter.growth_bytes();
    ASSERT_FALSE(out) << c.mode;
    EXPECT_EQ(out.error().display(), c.error);
    ASSERT_TRUE(growth);
    std::printf("telnet %s: peak grew by %.1f MiB\n", c.mode, static_cast<double>(*growth) / (1 << 20));
    // The 16 MiB kept and little more (no doubled buffers left behind).
    EXPECT_LT(*growth, 24l << 20) << c.mode;
  }
}

// The system's telnet server, given one connection by socat, running a shell
// instead of a login.
TEST(TelnetSession, AgainstTheSystemTelnetServer) {
  if (!std::filesystem::exists("/usr/sbin/telnetd") || std::system("command -v socat >/dev/null") != 0) {
    GTEST_SKIP() << "needs telnetd and socat";
  }
  uint16_t port = 0;
  for (uint16_t p = 42323; p < 42423 && !port; ++p) {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io);
    std::error_code ec;
    a.open(asio::ip::tcp::v4(), ec);
    a.bind({asio::ip::make_address("127.0.0.1"), p}, ec);
    if (!ec) port = p;
  }
  ASSERT_NE(port, 0);
  std::string command = "socat TCP-LISTEN:" + std::to_string(port) +
                        ",bind=127.0.0.1,reuseaddr EXEC:'/usr/sbin/telnetd -h -E /bin/sh',nofork & echo $!";
  FILE* started = ::popen(command.c_str(), "r");
  char pid_text[32] = {};
  ASSERT_TRUE(started && std::fgets(pid_text, sizeof pid_text, started));
  ::pclose(started);
  // socat listens once it has started; its first connection is the test's.
  bool listening = false;
  for (int i = 0; i < 100 && !listening; ++i) {
    std::ifstream tcp("/proc/net/tcp");
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X", port);
    std::string line;
    while (std::getline(tcp, line)) {
      if (line.find(std::string("0100007F") + hex) != std::string::npos &&
          line.find(" 0A ") != std::string::npos)
        listening = true;
    }
    if (!listening) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(listening);
  auto out = execute(port, "echo hello-$((40+2))");
  std::system(("kill " + std::string(pid_text) + " 2>/dev/null").c_str());
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out.value(), "hello-42\n");
}

TEST(TelnetSession, RefusedConnectionIsAnIoError) {
  // Port 1 on loopback has no listener.
  auto refused = execute(1, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "io error.");
  EXPECT_EQ(telnet_address_text("::1", 23), "[::1]:23");
  EXPECT_EQ(telnet_address_text("router", 2323), "router:2323");
}

}  // namespace
}  // namespace va::net
