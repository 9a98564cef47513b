// Long randomized runs (CTest label "fuzz", excluded from the default run):
// the JSON reader against Python's json module, and the date-time reader
// against its own writer. VA_FUZZ_SECONDS sets the duration (default 120),
// VA_FUZZ_SEED the seed (default: time).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "core/src/value/datetime.hpp"
#include "core/tests/value/json_differential.hpp"

namespace va {
namespace {

using Clock = std::chrono::steady_clock;

// The duration comes from VA_FUZZ_SECONDS. It is read with atoi, so text that is not a number
// gives zero. It is halved because each of the two tests runs for this long.
Clock::duration budget() {
  const char* s = std::getenv("VA_FUZZ_SECONDS");
  return std::chrono::seconds(s ? std::atoi(s) : 120) / 2;  // half for each target
}

// Printed so that a failing run can be repeated by setting VA_FUZZ_SEED to it; without the
// variable, the clock's tick count is cut to 32 bits.
uint32_t seed() {
  const char* s = std::getenv("VA_FUZZ_SEED");
  const uint32_t v =
      s ? uint32_t(std::strtoul(s, nullptr, 10)) : uint32_t(Clock::now().time_since_epoch().count());
  std::printf("seed %u\n", v);
  return v;
}

TEST(ValueFuzz, JsonReaderAgainstPython) {
  if (!test::have_program("/usr/bin/python3")) GTEST_SKIP() << "python3 not installed";
  std::mt19937 rng(seed());
  const auto end = Clock::now() + budget();
  long rounds = 0, compared = 0;
  // Stops at the deadline or at the first failed check, so one bad text does not flood the log.
  while (Clock::now() < end && !HasFailure()) {
    // Each round tries 5000 texts and returns how many values were compared.
    compared += test::json_differential_round(rng, 5000);
    ++rounds;
  }
  std::printf("%ld texts, %ld values compared\n", rounds * 5000, compared);
}

TEST(ValueFuzz, DateTimeReaderAgainstWriter) {
  std::mt19937 rng(seed());
  const std::vector<std::string> seeds = {"2024-05-01T12:00:00Z", "2016-12-31T23:59:60.5+01:00",
                                          "-0001-01-01T00:00:00.000000001Z", "+10000-02-29T23:59:59-23:59",
                                          "1970-01-01t00:00:00.123456z"};
  const std::string alphabet = "0123456789-+:.TtZz 6";
  const auto end = Clock::now() + budget();
  long accepted = 0, total = 0;
  while (Clock::now() < end && !HasFailure()) {
    std::string s = seeds[rng() % seeds.size()];
    // rng() % 3 starts e at 0, 1 or 2, and the loop runs down to 0, so each text gets one to three
    // edits.
    for (int e = int(rng() % 3); e >= 0; --e) {
      // A position up to s.size() lets an insert land at the end; erase and replace skip that
      // position.
      const std::size_t at = rng() % (s.size() + 1);
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: s.insert(s.begin() + at, c); break;
        case 1:
          if (at < s.size()) s.erase(at, 1);
          break;
        default:
          if (at < s.size()) s[at] = c;
      }
    }
    ++total;
    const auto t = DateTime::parse_rfc3339(s);
    if (!t) continue;
    ++accepted;
    const std::string text = t->to_rfc3339();
    // Whatever the reader accepts must survive a trip through the writer and back unchanged.
    ASSERT_EQ(DateTime::parse_rfc3339(text), t) << s << " -> " << text;
    ASSERT_LE(t->secs_of_day(), 86399u) << s;
    // The bound lets nanos run past one second, even though the seconds of the day stay within the
    // day.
    ASSERT_LT(t->nanos(), 2'000'000'000u) << s;
  }
  std::printf("%ld texts, %ld accepted\n", total, accepted);
}

}  // namespace
}  // namespace va
