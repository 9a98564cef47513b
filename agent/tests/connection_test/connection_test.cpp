// The server node id parser, the byte-string form of frames, and the
// connection test against a test server behind a real relay on loopback.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/src/connection_test/connection_test.hpp"
#include "agent/src/server_address/node_id.hpp"
#include "core/src/log/log.hpp"
#include "tools/testserver/test_server.hpp"
#include "tools/varrelay/relay_server.hpp"

namespace va::agent {
namespace {

using namespace std::chrono_literals;
using testserver::ReplyMode;

// A freshly generated public key in hex, so each run uses a different but well-formed node id; the
// refusal cases below build their bad inputs by editing copies of it.
const std::string valid_hex = transport::SecretKey::generate().public_key().to_hex();

// The same key is wrapped in ASCII white space and in Unicode spaces and separators (no-break
// space, ideographic space, em space, paragraph separator); parse_node_id must trim every one of
// them and give back the identical key.
TEST(ParseNodeId, AcceptsTheKeyWithSurroundingWhiteSpace) {
  for (const std::string& text : {valid_hex, valid_hex + "\n", "  " + valid_hex + " \t", valid_hex + "\r\n",
                                  "\u00a0" + valid_hex + "\u3000", "\u2003" + valid_hex + "\u2029"}) {
    auto id = parse_node_id(text);
    // ASSERT rather than EXPECT, because the next check dereferences id; the message shows the
    // input and the parser's own error text.
    ASSERT_TRUE(id.has_value()) << text << ": " << id.error().text;
    EXPECT_EQ(id->to_hex(), valid_hex);
  }
}

// Each refusal is compared by its whole display() text, so any change in error wording fails here.
TEST(ParseNodeId, RefusalsCarryTheExactTexts) {
  std::string upper = valid_hex;
  // Index 10 becomes upper-case 'A', a hex digit that the parser still refuses, so only lower-case
  // hex is accepted in this 64-character form.
  upper[10] = 'A';
  std::string symbol_second_of_pair = valid_hex;
  // 'g' goes in at index 7, the second character of a byte pair; the error reports that character
  // index, not the byte index 3.
  symbol_second_of_pair[7] = 'g';
  struct Case {
    std::string text;
    std::string error;
  };
  // Worked lengths: 63 characters is odd, so the error names 62, where the unpaired last character
  // starts; 62 characters decode to 31 bytes and fail the byte count instead; " \n" trims to
  // nothing and counts as 0 bytes.
  const std::vector<Case> cases = {
      {upper, "Invalid hex string: invalid symbol at 10"},
      {symbol_second_of_pair, "Invalid hex string: invalid symbol at 7"},
      {valid_hex.substr(0, 63), "Invalid hex string: invalid length at 62"},
      // The length is checked before the characters.
      {"X" + valid_hex.substr(0, 62), "Invalid hex string: invalid length at 62"},
      {valid_hex.substr(0, 62), "Expected 32 bytes, got 31"},
      {valid_hex + "ab", "Expected 32 bytes, got 33"},
      {"", "Expected 32 bytes, got 0"},
      {" \n", "Expected 32 bytes, got 0"},
      // A small-order point (the identity) is not a usable key.
      {"01" + std::string(62, '0'), "invalid public key: not a valid Ed25519 point"},
  };
  // The parse must fail, and its display() text must equal the expected string exactly.
  for (const auto& c : cases) {
    auto id = parse_node_id(c.text);
    ASSERT_FALSE(id.has_value()) << c.text;
    EXPECT_EQ(id.error().display(), c.error) << c.text;
  }
}

// byte_string wraps the bytes in b"...". Printable ASCII appears as itself, the quote and the
// backslash get a backslash, NUL, tab, LF and CR use short escapes, and every other byte, 0x7f and
// 0x80 and up included, becomes \x with two lower-case hex digits.
TEST(ByteString, EscapesEachByteClass) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{0x01, 0x01, 0x09}, R"(b"\x01\x01\t")"},
      {{0x01, 0x22, 0x41}, R"(b"\x01\"A")"},
      {{0x00, 0x0a, 0x0d, 0x5c}, R"(b"\0\n\r\\")"},
      {{0x20, 0x7e, 0x7f, 0x1f, 0xff, 0x80}, R"(b" ~\x7f\x1f\xff\x80")"},
      {{}, R"(b"")"},
  };
  for (const auto& c : cases) EXPECT_EQ(byte_string(c.bytes), c.text);
  // Worked size for 01 22 41: b and the opening quote (2), \x01 (4), \" (2), A (1) and the closing
  // quote (1) make 10.
  EXPECT_EQ(byte_string(std::vector<std::uint8_t>{0x01, 0x22, 0x41}).size(), 10u);
}

// A relay on its own thread and a test server registered with it.
class ConnectionTest : public ::testing::Test {
 protected:
  // The relay runs on relay_io_ in its own thread until TearDown. The environment variable can
  // only be set after start, since the relay's URL is known only then. It points
  // test_connection_command at this relay.
  void SetUp() override {
    auto started = relay::RelayServer::start(relay_io_, {});
    ASSERT_TRUE(started.has_value());
    relay_ = *started;
    relay_thread_ = std::thread([this] { relay_io_.run(); });
    ::setenv("VARAGENT_RELAY_URL", relay_->url().c_str(), 1);
  }
  // server_ is released first, while the relay still serves its session. relay_io_ is then stopped
  // so that run() returns and join can finish. The variable is unset last, so later tests start
  // from a clean environment.
  void TearDown() override {
    server_.reset();
    relay_->stop();
    relay_io_.stop();
    relay_thread_.join();
    ::unsetenv("VARAGENT_RELAY_URL");
  }
  // Starts a new TestServer registered with this relay, replying as mode says (fixed is the reply
  // for ReplyMode::Fixed). It replaces and destroys any earlier server_, so a test that loops over
  // cases talks to one server at a time.
  testserver::TestServer& server(ReplyMode mode, std::vector<std::uint8_t> fixed = {}) {
    testserver::Options options;
    options.relay_url = relay_->url();
    options.reply = mode;
    options.fixed_reply = std::move(fixed);
    auto started = testserver::TestServer::start(options);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
    server_ = std::move(*started);
    return *server_;
  }

  // status stays -1 until command stores the result; fatal holds each message given to the fatal
  // callback.
  struct Run {
    int status = -1;
    std::string out, err;
    std::vector<std::string> fatal;
  };
  // Runs the connection test in-process, with console callbacks appending to out and err. The
  // fatal callback records its message and appends "<fatal>" to out, so a test can see how far the
  // normal output got before the fatal failure.
  Run command(std::string_view node_text) {
    Run run;
    Console console{[&](std::string_view t) { run.out += t; }, [&](std::string_view t) { run.err += t; }};
    run.status = test_connection_command(node_text, console, [&](std::string_view m) {
      run.fatal.emplace_back(m);
      run.out += "<fatal>";
    });
    return run;
  }

  asio::io_context relay_io_;
  std::shared_ptr<relay::RelayServer> relay_;
  std::thread relay_thread_;
  std::unique_ptr<testserver::TestServer> server_;
};

TEST_F(ConnectionTest, PongReplyIsShownUndecodedAndThePingFrameIsExact) {
  auto& srv = server(ReplyMode::Pong);
  auto id = srv.node_id().to_hex();
  // Collects log records made during the command, so the sent packet can be counted by its exact
  // text and its target "agent::client".
  log::ScopedCapture logs;
  auto run = command(id);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(logs.sink().count("Sending packet: Packet { id: Some(1), payload: Ping }", "agent::client"), 1u);
  // The reply bytes 01 01 09 are shown through byte_string, with 0x09 as \t, not decoded as a
  // packet.
  EXPECT_EQ(run.out,
            fmt::format("Testing connection to node {0}\nConnected to node {0}\nPing sent\n"
                        "Received packet: Ok(b\"\\x01\\x01\\t\")\nConnection to node {0} successful\n",
                        id));
  EXPECT_EQ(run.err, "");
  // Waits up to 5s until the server has recorded at least one frame; the command can return before
  // the server side has stored it.
  ASSERT_TRUE(srv.wait_until([](const auto& r) { return !r.empty(); }, 5s));
  auto got = srv.received();
  ASSERT_EQ(got.size(), 1u);
  // The ping frame as the server received it, compared byte for byte.
  EXPECT_EQ(got[0].frame, (std::vector<std::uint8_t>{0x01, 0x01, 0x08}));
  // The connection was released without an explicit close: code 0, no reason.
  EXPECT_EQ(srv.wait_session_end(1, 5s), "connection closed by peer: code 0, reason ");
}

// Each case starts its own server, which replaces the previous one.
TEST_F(ConnectionTest, ReplyShapesGiveTheirReceivedLine) {
  struct Case {
    ReplyMode mode;
    std::vector<std::uint8_t> fixed;
    std::string line;  // empty: no "Received packet" line at all
  };
  // An ended stream prints no Received line at all. An oversized frame prints the frame error as
  // an Err value. Neither case changes the successful last line.
  const std::vector<Case> cases = {
      {ReplyMode::Fixed, {0x01, 0x22, 0x41}, "Received packet: Ok(b\"\\x01\\\"A\")\n"},
      {ReplyMode::Fixed, {}, "Received packet: Ok(b\"\")\n"},
      {ReplyMode::EndStream, {}, ""},
      {ReplyMode::OversizedFrame, {}, "Received packet: Err(Frame(TooBig, \"frame size too big\"))\n"},
  };
  for (const auto& c : cases) {
    auto& srv = server(c.mode, c.fixed);
    auto id = srv.node_id().to_hex();
    auto run = command(id);
    EXPECT_EQ(run.status, 0) << "a reply's content never changes the result";
    EXPECT_EQ(run.out, fmt::format("Testing connection to node {0}\nConnected to node {0}\nPing sent\n{1}"
                                   "Connection to node {0} successful\n",
                                   id, c.line));
  }
}

// A new key that no server registered, so the relay answers "unknown node". Only the first line
// goes to out, the failure goes to err, and the status is 1, not the fatal 101.
TEST_F(ConnectionTest, UnreachableNodeFailsWithExitStatusOne) {
  auto id = transport::SecretKey::generate().public_key().to_hex();
  auto run = command(id);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, fmt::format("Testing connection to node {}\n", id));
  EXPECT_EQ(run.err,
            fmt::format("Failed to connect to node {}: Connect error: relay {} refused the connection: "
                        "unknown node\n",
                        id, relay_->url()));
}

TEST_F(ConnectionTest, NodeIdTextForms) {
  auto& srv = server(ReplyMode::Pong);
  auto hex = srv.node_id().to_hex();
  // Base32 (RFC 4648, unpadded), in either letter case.
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  // Encodes the 32 key bytes as base32. 256 bits give 51 full 5-bit symbols with 1 bit left over;
  // that bit is padded with 4 zero bits into a 52nd symbol, hence the size check. buffer overflows
  // its upper bits, but at most 12 bits are ever needed, and the & 31 mask reads only those.
  std::string base32;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (auto b : srv.node_id().bytes()) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      base32 += alphabet[(buffer >> bits) & 31];
    }
  }
  if (bits > 0) base32 += alphabet[(buffer << (5 - bits)) & 31];
  ASSERT_EQ(base32.size(), 52u);
  std::string lower = base32;
  for (auto& c : lower) c = static_cast<char>(std::tolower(c));
  // Both letter cases must reach the same server. The first line echoes the text as typed, while
  // the "Connected" line shows the key in hex.
  for (const auto& text : {base32, lower}) {
    auto run = command(text);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(
        run.out.starts_with(fmt::format("Testing connection to node {}\nConnected to node {}\n", text, hex)))
        << run.out;
    EXPECT_TRUE(run.out.ends_with(fmt::format("Connection to node {} successful\n", text))) << run.out;
  }

  // Upper-case hexadecimal is refused (64 characters must be lower case);
  // other lengths are read as base32 and fail there.
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // Position of the first hex letter. If the hex had no letters, upper would equal hex and be
  // accepted, so that refusal case is added only when a letter exists.
  auto first_letter = upper.find_first_of("ABCDEF");
  struct Case {
    std::string text;
    std::string fatal_prefix;
  };
  // 63 hex characters are not 64, so they are read as base32 and fail there. Each refusal prints
  // the first line and then the fatal marker, and ends with status 101.
  std::vector<Case> refused = {
      {hex.substr(0, 63), "Invalid node ID: invalid base32 "},
      {"", "Invalid node ID: invalid public key length: 0 bytes"},
  };
  if (first_letter != std::string::npos) {
    refused.push_back(
        {upper, fmt::format("Invalid node ID: Invalid hex string: invalid symbol at {}", first_letter)});
  }
  for (const auto& c : refused) {
    auto run = command(c.text);
    EXPECT_EQ(run.status, 101) << c.text;
    EXPECT_EQ(run.out, fmt::format("Testing connection to node {}\n<fatal>", c.text));
    ASSERT_EQ(run.fatal.size(), 1u);
    EXPECT_TRUE(run.fatal[0].starts_with(c.fatal_prefix)) << run.fatal[0];
  }
}

// An unusable relay scheme is refused before the "Testing connection" line is written, so out
// holds only the fatal marker.
TEST_F(ConnectionTest, BadRelayUrlIsFatalBeforeAnyLine) {
  ::setenv("VARAGENT_RELAY_URL", "ftp://nowhere", 1);
  auto run = command(valid_hex);
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(run.out, "<fatal>");
  ASSERT_EQ(run.fatal.size(), 1u);
  EXPECT_TRUE(run.fatal[0].starts_with("Failed to parse relay URL: ")) << run.fatal[0];
}

// The built program, when it is there: the lines, the streams and the exit
// statuses as an operator sees them.
TEST_F(ConnectionTest, VaragentProgramPrintsTheLines) {
  // VA_BINARY_DIR locates the built program; the test is skipped when it is unset or the file
  // cannot be opened.
  const char* binary_dir = std::getenv("VA_BINARY_DIR");
  std::string program = binary_dir ? std::string(binary_dir) + "/agent/src/main/varagent" : "";
  if (program.empty() || !std::ifstream(program)) GTEST_SKIP() << "varagent is not built";
  auto& srv = server(ReplyMode::Pong);
  auto run_program = [&](const std::string& node) {
    std::string out_file = ::testing::TempDir() + "/tc.out", err_file = ::testing::TempDir() + "/tc.err";
    // NO_COLOR=1 keeps the panic tag plain, so err can be matched on "PANIC\n\n". Paths are
    // single-quoted for the shell, and both streams go to temporary files that are read back
    // afterwards.
    std::string cmd =
        fmt::format("NO_COLOR=1 '{}' test-connect '{}' >'{}' 2>'{}'", program, node, out_file, err_file);
    int status = std::system(cmd.c_str());
    auto slurp = [](const std::string& f) {
      std::ifstream in(f);
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
    };
    // WEXITSTATUS of the std::system result: the shell's exit status, which it takes from the
    // program.
    return std::tuple{WEXITSTATUS(status), slurp(out_file), slurp(err_file)};
  };
  auto id = srv.node_id().to_hex();
  auto [status, out, err] = run_program(id);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, fmt::format("Testing connection to node {0}\nConnected to node {0}\nPing sent\n"
                             "Received packet: Ok(b\"\\x01\\x01\\t\")\nConnection to node {0} successful\n",
                             id));
  EXPECT_EQ(err, "");

  auto missing = transport::SecretKey::generate().public_key().to_hex();
  std::tie(status, out, err) = run_program(missing);
  // The exit status of a failed test is the entry point's choice (the
  // command itself returns 1, checked above); the lines are ours.
  EXPECT_EQ(out, fmt::format("Testing connection to node {}\n", missing));
  EXPECT_TRUE(err.starts_with(fmt::format("Failed to connect to node {}: Connect error: ", missing))) << err;

  // "0123" is not 64 characters, so it is read as base32 and refused. The report goes to standard
  // error and the status is 101.
  std::tie(status, out, err) = run_program("0123");
  EXPECT_EQ(status, 101);
  EXPECT_EQ(out, "Testing connection to node 0123\n");
  EXPECT_TRUE(err.starts_with("PANIC\n\nInvalid node ID: ")) << err;
}

}  // namespace
}  // namespace va::agent
