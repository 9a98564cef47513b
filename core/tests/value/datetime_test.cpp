// Date-time text (RFC 3339, "T" and "Z", fraction by the nanoseconds) and the
// reader used on the wire.
#include <gtest/gtest.h>

#include <random>

#include "core/src/value/datetime.hpp"
#include "core/tests/value/oracle.hpp"

namespace va {
namespace {

// Checks DateTime against fixed texts in both directions, against other spellings the reader
// accepts, against malformed text it must refuse, and against Python's datetime for random dates.
// A DateTime holds whole days since 1970-01-01, seconds of the day and nanoseconds, and
// days_from_civil and civil_from_days convert between that day count and a calendar date.
// kMay1st2024 is that count for 2024-05-01: 54 years with 13 leap days make 19723, plus 121 days
// from January to April.
constexpr int32_t kMay1st2024 = 19844;

// Builds a DateTime from a calendar date; the day count fits int32_t for every date used here.
DateTime at(int32_t year, uint32_t month, uint32_t day, uint32_t secs = 0, uint32_t nanos = 0) {
  return DateTime(int32_t(days_from_civil({year, month, day})), secs, nanos);
}

TEST(DateTimeTest, TextForms) {
  // Each pair is checked both ways. The fraction is written in groups of three digits, so
  // 500'000'000 ns shows as .500 and 1000 ns as .000001. Nanoseconds of a billion or more stand
  // for a leap second and show as second 60. Years outside 0 to 9999 get a sign and as many digits
  // as they need.
  const std::pair<DateTime, std::string> cases[] = {
      {DateTime(kMay1st2024, 43200, 0), "2024-05-01T12:00:00Z"},
      {DateTime(kMay1st2024, 43200, 500'000'000), "2024-05-01T12:00:00.500Z"},
      {DateTime(kMay1st2024, 43200, 500'000), "2024-05-01T12:00:00.000500Z"},
      {DateTime(kMay1st2024, 43200, 5), "2024-05-01T12:00:00.000000005Z"},
      {DateTime(kMay1st2024, 43200, 120'000'000), "2024-05-01T12:00:00.120Z"},
      {DateTime(kMay1st2024, 43200, 1000), "2024-05-01T12:00:00.000001Z"},
      {DateTime(kMay1st2024, 43200, 123'456'789), "2024-05-01T12:00:00.123456789Z"},
      {DateTime(0, 0, 0), "1970-01-01T00:00:00Z"},
      {DateTime(-1, 86399, 0), "1969-12-31T23:59:59Z"},
      {at(2016, 12, 31, 86399, 1'000'000'000), "2016-12-31T23:59:60Z"},
      {at(2016, 12, 31, 86399, 1'500'000'000), "2016-12-31T23:59:60.500Z"},
      {at(0, 1, 1), "0000-01-01T00:00:00Z"},
      {at(9999, 12, 31, 86399), "9999-12-31T23:59:59Z"},
      {at(-1, 1, 1), "-0001-01-01T00:00:00Z"},
      {at(10000, 1, 1), "+10000-01-01T00:00:00Z"},
      {at(-12345, 6, 7), "-12345-06-07T00:00:00Z"},
      {at(2000, 2, 29, 3661), "2000-02-29T01:01:01Z"},
  };
  for (const auto& [t, text] : cases) {
    EXPECT_EQ(t.to_rfc3339(), text);
    EXPECT_EQ(DateTime::parse_rfc3339(text), t) << text;
  }
}

TEST(DateTimeTest, ReaderAcceptsOffsetsAndOtherSpellings) {
  const DateTime noon(kMay1st2024, 43200, 0);
  // Offsets are taken off to give UTC, moving the day when needed: 00:30 at +01:00 is 23:30 the
  // day before, 84600 seconds into it. Lower-case t and z and a space in place of T are read, and
  // fraction digits past the ninth are dropped.
  const std::pair<std::string, DateTime> cases[] = {
      {"2024-05-01T14:00:00+02:00", noon},
      {"2024-05-01T06:30:00-05:30", noon},
      {"2024-05-01T12:00:00+00:00", noon},
      {"2024-05-01t12:00:00z", noon},
      {"2024-05-01 12:00:00Z", noon},
      {"2024-05-02T01:00:00+13:00", noon},
      {"2024-05-01T12:00:00.5Z", DateTime(kMay1st2024, 43200, 500'000'000)},
      {"2024-05-01T12:00:00.1234567891Z", DateTime(kMay1st2024, 43200, 123'456'789)},
      {"2024-05-01T00:30:00+01:00", DateTime(kMay1st2024 - 1, 84600, 0)},
  };
  for (const auto& [text, t] : cases) EXPECT_EQ(DateTime::parse_rfc3339(text), t) << text;
}

TEST(DateTimeTest, ReaderRefusesMalformedText) {
  // A year shorter than four digits is refused with or without a sign, as are impossible calendar
  // days, hour 24, second 61, a missing zone, and offsets not written as two-digit hours, a colon
  // and minutes, or with hours of 24.
  const char* cases[] = {
      "",
      "2024-05-01",
      "2024-05-01T12:00:00",
      "2024-05-01T12:00:00Zx",
      "2024-05-01T12:00:00.Z",
      "24-05-01T12:00:00Z",
      "2024-5-01T12:00:00Z",
      "2024-13-01T12:00:00Z",
      "2024-00-01T12:00:00Z",
      "2024-02-30T12:00:00Z",
      "2023-02-29T12:00:00Z",
      "2024-05-01T24:00:00Z",
      "2024-05-01T12:60:00Z",
      "2024-05-01T12:00:61Z",
      "2024-05-01T12:00:00+2:00",
      "2024-05-01T12:00:00+24:00",
      "2024-05-01T12:00:00+0200",
      "+999-05-01T12:00:00Z",
      "2024-05-01X12:00:00Z",
  };
  for (const char* text : cases) EXPECT_FALSE(DateTime::parse_rfc3339(text)) << text;
}

TEST(DateTimeTest, CivilDaysRoundTrip) {
  for (int64_t days = -800'000; days <= 3'000'000; days += 17) {
    EXPECT_EQ(days_from_civil(civil_from_days(days)), days);
  }
  const CivilDate d = civil_from_days(-719'528);  // 0000-01-01
  EXPECT_EQ(d.year, 0);
  EXPECT_EQ(d.month, 1u);
  EXPECT_EQ(d.day, 1u);
}

TEST(DateTimeTest, UnixSecondsAndClock) {
  // One second before the epoch is the last second of day -1, and 1'714'564'800 seconds are 19844
  // days plus 43200 seconds, noon. Two billion nanoseconds, and a second count whose day
  // overflows, are refused.
  EXPECT_EQ(DateTime::from_unix(-1), DateTime(-1, 86399, 0));
  EXPECT_EQ(DateTime::from_unix(1'714'564'800, 7), DateTime(kMay1st2024, 43200, 7));
  EXPECT_FALSE(DateTime::from_unix(0, 2'000'000'000));
  EXPECT_FALSE(DateTime::from_unix(INT64_MAX));
  const auto t = DateTime(kMay1st2024, 43200, 123);
  EXPECT_EQ(DateTime::from_time_point(t.to_time_point()), t);
  const auto now = DateTime::now();
  EXPECT_GT(now.days(), kMay1st2024);
}

TEST(DateTimeTest, DatesAgreeWithPython) {
  if (!test::have_program("/usr/bin/python3")) GTEST_SKIP() << "python3 not installed";
  std::mt19937_64 rng(9);
  std::vector<DateTime> samples;
  const int64_t first = days_from_civil({1, 1, 1}), last = days_from_civil({9999, 12, 31});
  for (int i = 0; i < 1000; ++i) {
    // Days lie within years 1 to 9999, the range of Python's datetime, and nanoseconds are zero so
    // that isoformat writes no fraction and the texts can match.
    samples.emplace_back(int32_t(first + int64_t(rng() % uint64_t(last - first + 1))),
                         uint32_t(rng() % 86400), 0);
  }
  std::string input;
  for (const auto& t : samples)
    input += std::to_string(t.days()) + " " + std::to_string(t.secs_of_day()) + "\n";
  const auto out = test::run_filter(
      "/usr/bin/python3 -c '\n"
      "import sys, datetime\n"
      "epoch = datetime.datetime(1970, 1, 1)\n"
      "for line in sys.stdin:\n"
      "    d, s = map(int, line.split())\n"
      "    print((epoch + datetime.timedelta(days=d, seconds=s)).isoformat() + \"Z\")\n"
      "'",
      input);
  ASSERT_TRUE(out);
  std::istringstream lines(*out);
  for (const auto& t : samples) {
    std::string theirs;
    ASSERT_TRUE(lines >> theirs);
    EXPECT_EQ(t.to_rfc3339(), theirs);
  }
}

}  // namespace
}  // namespace va
