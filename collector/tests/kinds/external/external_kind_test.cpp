/*
 * Tests run_external, which starts a program described by ExternalArgs and reports what it wrote
 * as the item's value. external() parses the arguments, wraps run_external as a run function, and
 * hands it to run_kind with settings and an item id; sh() runs a script through "sh -c". The cases
 * check that the value is stdout followed by stderr whatever the exit status, that arguments reach
 * the program one by one, how start failures and the external.timeout deadline are reported, the
 * output size cap, and what a discovery rule receives.
 */
#include <gtest/gtest.h>

#include "collector/src/kinds/external/run.hpp"
#include "collector/tests/kinds/support/run_rig.hpp"

#include <cstdio>
#include <filesystem>
#include <thread>

namespace va {
namespace {

using namespace std::chrono_literals;
using testing::object;
using testing::Outcome;

class ExternalRun : public ::testing::Test {
 protected:
  Outcome external(Object item_args, Object settings = {}, ItemId id = ItemId::item(1)) {
    auto a = ExternalArgs::from_args(std::move(item_args));
    return testing::run_kind(
        rt_, [a = *a](const VarScope& s, MessageEmitter e) { return run_external(a, s, std::move(e)); },
        std::move(settings), id);
  }
  Outcome sh(std::string script, Object settings = {}, ItemId id = ItemId::item(1)) {
    Array argv;
    argv.push_back(Value::from_string("-c"));
    argv.push_back(Value::from_string(std::move(script)));
    return external(object({{"cmd", Value::from_string("sh")}, {"args", Value::from_vec(std::move(argv))}}),
                    std::move(settings), id);
  }

  async::Runtime rt_{2};
};

TEST_F(ExternalRun, OutputThenErrorIsTheValueWhateverTheStatus) {
  struct Case {
    std::string script, value;
  };
  // The last case shows that a byte which is not valid UTF-8 (octal 377) comes back as the
  // replacement character U+FFFD, encoded EF BF BD.
  for (const auto& c : std::vector<Case>{{"printf ok; printf warn >&2", "okwarn"},
                                         {"printf x; exit 2", "x"},
                                         {"true", ""},
                                         {"printf 'a\\377b'",
                                          "a\xef\xbf\xbd"
                                          "b"}}) {
    auto out = sh(c.script);
    EXPECT_EQ(out.text(), c.value) << c.script;
  }
}

TEST_F(ExternalRun, ArgumentsArePassedOneByOneWithoutAShell) {
  Array args;
  args.push_back(Value::from_string("-c"));
  // "x" becomes $0 of the script, so only the later arguments are printed. The integer 5 arrives
  // as an empty argument, and "$(id)" is printed unexpanded.
  args.push_back(Value::from_string("for a in \"$@\"; do printf '<%s>' \"$a\"; done"));
  args.push_back(Value::from_string("x"));
  args.push_back(Value::from_string("a b \"c\""));
  args.push_back(Value::from_i64(5));
  args.push_back(Value::from_string("$(id)"));
  auto out =
      external(object({{"cmd", Value::from_string("sh")}, {"args", Value::from_vec(std::move(args))}}));
  EXPECT_EQ(out.text(), "<a b \"c\"><><$(id)>");
}

TEST_F(ExternalRun, StartFailuresAreIoErrors) {
  // Empty args leave cmd empty, which fails at start the same way a missing program does.
  EXPECT_EQ(external({}).error(), "I/O error: No such file or directory");
  EXPECT_EQ(external(object({{"cmd", Value::from_string("/nonexistent/program")}})).error(),
            "I/O error: No such file or directory");
}

TEST_F(ExternalRun, DeadlineEndsTheRunAndTheProgram) {
  auto marker = ::testing::TempDir() + "/external-runaway";
  // The marker is removed first, so if it exists afterwards it can only have come from this run.
  std::remove(marker.c_str());
  // The program would leave a file behind if it survived its deadline.
  auto out = sh("sleep 3; touch " + marker, object({{"external.timeout", Value::from_i64(1)}}));
  EXPECT_EQ(out.error(), "timeout\n\tdeadline has elapsed");
  EXPECT_LT(out.took, 2900ms) << "the run waited for the program";
  // This waits until 3.5 s after the start, past the script's 3-second sleep, before checking for
  // the marker.
  std::this_thread::sleep_for(3500ms - out.took);
  EXPECT_FALSE(std::filesystem::exists(marker));

  // A setting of another kind counts as missing (5 s); 0 expires at once.
  auto text_setting = sh("printf fast", object({{"external.timeout", Value::from_string("0")}}));
  EXPECT_EQ(text_setting.text(), "fast");
  auto zero = sh("sleep 1", object({{"external.timeout", Value::from_i64(0)}}));
  EXPECT_EQ(zero.error(), "timeout\n\tdeadline has elapsed");
}

TEST_F(ExternalRun, FloodingOutputIsCappedWithAClearError) {
  // 20,000,000 bytes exceed the limit in the message. The timeout is raised to 30 s so that the
  // cap, not the deadline, ends the run.
  auto out = sh("head -c 20000000 /dev/zero", object({{"external.timeout", Value::from_i64(30)}}));
  EXPECT_EQ(out.error(), "I/O error: program output exceeds the limit of 16777216 bytes");
}

TEST_F(ExternalRun, ItemDiscoveryRulesGetTheTextAsItems) {
  // A discovery-rule id turns the output into an ItemDiscoveryEvent carrying the raw text instead
  // of a value.
  auto out = sh("printf '[]'", {}, ItemId::item_discovery_rule(7));
  ASSERT_EQ(out.events.size(), 1u);
  auto* d = std::get_if<ItemDiscoveryEvent>(&out.events[0].data());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->items.as_str(), "[]");
}

}  // namespace
}  // namespace va
