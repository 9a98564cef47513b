// The fatal-failure report for each way a program can fail, through a probe
// program that installs the same hook as the agent.
#include "agent/src/panic/panic.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "agent/tests/host/run_process.hpp"

namespace va::agent {
namespace {

// Runs the probe program, whose path PANIC_PROBE_PATH fixes at build time, with mode as its only
// argument, and returns its streams and wait status.
test::ProcessResult probe(const char* mode) {
  test::ProcessSpec spec;
  spec.path = PANIC_PROBE_PATH;
  spec.args = {mode};
  return test::run_process(spec);
}

TEST(PanicReport, EachKindOfFailure) {
  struct Case {
    const char* mode;
    const char* message;
    int exit_code;  // -1: ended by `signal`
    int signal;
  };
  // A constant panic and a thrown non-exception value both report "Panic occurred". An exception
  // thrown on a worker thread reports its own text. The signal cases end by the signal itself,
  // checked through signal() instead of an exit code.
  const Case cases[] = {
      {"message", "Failed to install service: 42", 101, 0},
      {"message-console", "Failed to install service: 42", 101, 0},
      {"constant", "Panic occurred", 101, 0},
      {"throw-std", "bad state 7", 101, 0},
      {"throw-int", "Panic occurred", 101, 0},
      {"thread", "worker failed", 101, 0},
      {"segv", "fatal signal: SIGSEGV", -1, SIGSEGV},
      {"abort", "fatal signal: SIGABRT", -1, SIGABRT},
      {"stack-overflow", "fatal signal: SIGSEGV", -1, SIGSEGV},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto result = probe(c.mode);
    EXPECT_EQ(result.err, std::string("PANIC\n\n") + c.message + "\n\n");
    EXPECT_EQ(result.out, "");
    if (c.exit_code >= 0) {
      EXPECT_EQ(result.exit_code(), c.exit_code);
    } else {
      EXPECT_EQ(result.signal(), c.signal);
    }
  }
}

// Reports from several threads at once each arrive whole.
TEST(PanicReport, ConcurrentReportsDoNotInterleave) {
  auto result = probe("concurrent");
  EXPECT_EQ(result.exit_code(), 0);
  // A block is whole only if it has a one-digit thread number, a report index and 200 letters. The
  // loop then checks that the letters are that thread's own letter, 'a' + t.
  static const std::regex block(R"(PANIC\n\nthread (\d) report (\d+) ([a-h]{200})\n\n)");
  std::size_t blocks = 0;
  for (std::sregex_iterator it(result.err.begin(), result.err.end(), block), end; it != end; ++it) {
    EXPECT_EQ((*it)[3].str(), std::string(200, static_cast<char>('a' + std::stoi((*it)[1]))));
    ++blocks;
  }
  EXPECT_EQ(blocks, 8u * 50u);
  // Nothing outside whole blocks.
  EXPECT_EQ(std::regex_replace(result.err, block, ""), "");
}

TEST(PanicReport, Text) {
  // With colour, the tag is wrapped in the ANSI sequence for bold, underlined red, followed by a
  // reset.
  EXPECT_EQ(panic_report("boom", false), "PANIC\n\nboom\n\n");
  EXPECT_EQ(panic_report("boom", true), "\x1b[1;4;31mPANIC\x1b[0m\n\nboom\n\n");
}

}  // namespace
}  // namespace va::agent
