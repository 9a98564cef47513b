// The script API's global functions, the time and uuid modules and the
// additions to the string and table libraries.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "script/src/runtime/time_parse.hpp"
#include "script/tests/runtime/job_rig.hpp"

namespace va::script {
namespace {

using namespace testing;

// Each listed module must be a global table and each listed name a global function. The returned
// list shows that `now` is a separate function from `time.now`, that both read the same clock to
// within a second, and that `now()` has no fractional part.
TEST(Api, ModuleTablesAndGlobalsExist) {
  auto run = run_script(
      "local names = {'cache', 'dns', 'ssh', 'json', 'log', 'ping', 'snmp', 'store', 'time', 'http', "
      "'process', 'registry', 'system', 'tcp', 'wmi', 'ws', 'uuid'}\n"
      "for _, n in ipairs(names) do assert(type(_G[n]) == 'table', n) end\n"
      "for _, n in ipairs({'now', 'sleep', 'signal', 'with_timeout', 'update_source_args'}) do\n"
      "  assert(type(_G[n]) == 'function', n) end\n"
      "return {now == time.now, math.abs(now() - time.now()) <= 1, now() % 1}");
  EXPECT_EQ(run.value_json(), "[false,true,0]") << run.error();
}

// `sleep` drops the fraction of its argument before waiting, and takes a numeric string as well as
// a number.
TEST(Api, SleepTruncatesItsArgument) {
  struct Case {
    const char* arg;
    std::chrono::milliseconds at_least;
  };
  // For example, "1.9" becomes a 1 s wait, so the run must take between 990 ms and 1890 ms.
  // Negative and zero arguments give no wait at all.
  const Case cases[] = {{"1.9", 990ms}, {"'1'", 990ms}, {"-0.5", 0ms}, {"0", 0ms}};
  for (const auto& c : cases) {
    // The script returns 1 after the sleep, so a wrong argument shows up as an error rather than a
    // missing value.
    auto run = run_script(std::string("sleep(") + c.arg + ") return 1");
    EXPECT_EQ(run.value_json(), "1") << c.arg;
    EXPECT_GE(run.took, c.at_least) << c.arg;
    // Short of the next whole second, and of the 1.9 s an untruncated sleep takes.
    EXPECT_LT(run.took, c.at_least + 900ms) << c.arg;
  }
}

TEST(Api, StringAndTableAdditions) {
  struct Case {
    const char* expr;
    const char* json;
  };
  // `string.split` takes its separator as plain text, not as a pattern, so '.' splits only at
  // dots. It matches left to right without overlap: 'abababa' split on 'aba' matches at 0 and at
  // 4, leaving "", "b", "". An empty separator cuts between UTF-8 characters and keeps an empty
  // piece at each end. A number argument is converted to text first.
  const Case cases[] = {
      {"string.split('a,b,,c', ',')", R"(["a","b","","c"])"},
      {"string.split(',a,', ',')", R"(["","a",""])"},
      {"string.split('', ',')", R"([""])"},
      {"string.split('abc', '')", R"(["","a","b","c",""])"},
      {"string.split('', '')", R"(["",""])"},
      {"string.split('a.b', '.')", R"(["a","b"])"},
      {"('x--y--z'):split('--')", R"(["x","y","z"])"},
      {"string.split('h\u00e9j', '')", R"(["","h","é","j",""])"},
      {"string.split(12.5, '.')", R"(["12","5"])"},
      // Separators that almost match, overlap themselves or fill the text.
      {"string.split('ab', 'abc')", R"(["ab"])"},
      {"string.split('abc', 'abc')", R"(["",""])"},
      {"string.split('aaa', 'aa')", R"(["","a"])"},
      {"string.split('aaaa', 'aa')", R"(["","",""])"},
      {"string.split('abababab', 'abab')", R"(["","",""])"},
      {"string.split('abababa', 'aba')", R"(["","b",""])"},
      {"string.split('xaabaabaay', 'aabaa')", R"(["x","baay"])"},
      {"string.split('a\\r\\n\\r\\nb\\r\\n', '\\r\\n')", R"(["a","","b",""])"},
      {"string.split('h\u00e9j h\u00e9j', '\u00e9j')", R"(["h"," h",""])"},
      {"string.split('a\\0b\\0\\0c', '\\0')", R"(["a","b","","c"])"},
      {"#string.split(('ab'):rep(1000) .. 'a', ('ab'):rep(100) .. 'a')", "10"},
      {"string.split(('a'):rep(5) .. 'b', ('a'):rep(3) .. 'b')", R"(["aa",""])"},
      {"string.trim(' \\t\\n x y \\r')", R"("x y")"},
      {"string.trim(' \\t ')", R"("")"},
      {"string.trim('\u00a0x\u00a0')", R"("x")"},
      {"string.trim('\u3000x\u2029')", R"("x")"},
      {"('  m  '):trim()", R"("m")"},
      {"table.contains({10, 20}, 20)", "true"},
      {"table.contains({k = 'v'}, 'v')", "true"},
      {"table.contains({v = 1}, 'v')", "false"},
      {"table.contains({1}, '1')", "false"},
      {"table.contains({{}}, {})", "false"},
      {"table.contains({1, 2})", "false"},
      {"table.contains({0/0}, 0/0)", "false"},
      {"(function() local t = {} return table.contains({t}, t) end)()", "true"},
      {"table.contains(setmetatable({}, {__index = function() return 1 end}), 1)", "false"},
  };
  for (const auto& c : cases) {
    // Each expression is wrapped in `return`, and its value is compared as JSON.
    auto run = run_script(std::string("return ") + c.expr);
    EXPECT_EQ(run.value_json(), c.json) << c.expr;
  }
  // A byte sequence that is not valid UTF-8 is rejected as an argument error, not split.
  EXPECT_TRUE(run_script("return string.split('a\\255', ',')")
                  .error()
                  .starts_with("bad argument #1 to 'string.split' (invalid utf-8"));
  EXPECT_TRUE(run_script("return table.contains('x', 1)")
                  .error()
                  .starts_with("bad argument #1 to 'table.contains' (expected table, got string)"));
}

// Two calls must give different ids. Each id is 36 characters of lowercase hex, with hyphens at 8,
// 13, 18 and 23, version digit '4' at 14 and one of 8, 9, a or b at 19.
TEST(Api, Uuid4) {
  auto run = run_script("local a, b = uuid.uuid4(), uuid.uuid4() assert(a ~= b) return a");
  ASSERT_NE(run.value(), nullptr) << run.error();
  const std::string id(*run.value()->as_str());
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-');
    } else {
      EXPECT_NE(std::string("0123456789abcdef").find(id[i]), std::string::npos) << id;
    }
  }
}

TEST(TimeParse, AcceptedFormsAndErrors) {
  struct Case {
    const char* text;
    int64_t seconds;
  };
  // An offset is subtracted to reach UTC. "+01:00" gives 3600 fewer seconds than the same clock
  // time with "Z". Lowercase 't' and 'z', a space as separator, and any number of fraction digits
  // are accepted. The fraction is dropped.
  const Case ok[] = {
      {"2024-01-02T03:04:05Z", 1704164645},
      {"2024-01-02 03:04:05+01:00", 1704164645 - 3600},
      {"2024-01-02t03:04:05.123456789123z", 1704164645},
      {"2024-02-29T23:59:59-05:30", 1709270999},  // 2024-03-01T05:29:59Z
      {"2024-01-02T03:04:05\xE2\x88\x92"
       "01:00",
       1704164645 + 3600},
      {"1969-12-31T23:59:59Z", -1},
      {"0000-01-01T00:00:00Z", -62167219200},
  };
  for (const auto& c : ok) {
    auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->unix_seconds, c.seconds) << c.text;
  }
  struct Bad {
    const char* text;
    const char* error;
  };
  // A missing offset ends input too early. A one-digit month or an offset without a colon is a
  // character error. Impossible dates, hour 24, and offsets of hour 24 or minute 60 are range
  // errors.
  const Bad bad[] = {
      {"2024-01-02T03:04:05", "premature end of input"},
      {"2024-01-02", "premature end of input"},
      {"", "premature end of input"},
      {"2024-01-02T03:04:05Z ", "trailing input"},
      {"2024-01-02T03:04:05+01:00x", "trailing input"},
      {"2024-01-02x03:04:05Z", "input contains invalid characters"},
      {"2024-1-02T03:04:05Z", "input contains invalid characters"},
      {"2024-01-02T03:04:05.Z", "input contains invalid characters"},
      {"2024-01-02T03:04:05+0100", "input contains invalid characters"},
      {"2024-13-02T03:04:05Z", "input is out of range"},
      {"2023-02-29T03:04:05Z", "input is out of range"},
      {"2024-01-02T24:00:00Z", "input is out of range"},
      {"2024-01-02T03:04:05+24:00", "input is out of range"},
      {"2024-01-02T03:04:05-00:60", "input is out of range"},
  };
  for (const auto& c : bad) {
    auto parsed = parse_rfc3339(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

// Mangled date-times never crash the reader and fail with one of its texts.
TEST(TimeParse, RandomizedInputs) {
  // Each of the 20000 cases starts from a valid seed and applies one to four random inserts,
  // deletes or replacements. The fixed seed 1234 makes every run repeat the same inputs.
  const std::string seeds[] = {"2024-01-02T03:04:05Z", "2024-02-29 23:59:59.5-05:30",
                               "1969-12-31t23:59:59\xE2\x88\x92"
                               "01:00"};
  const std::string alphabet = "0123456789-:T tZz+.\xE2\x88\x92x";
  std::mt19937 rng(1234);
  for (int i = 0; i < 20000; ++i) {
    std::string text = seeds[rng() % 3];
    const int edits = 1 + rng() % 4;
    for (int e = 0; e < edits; ++e) {
      // `at` may equal the size, so that an insert can append. A delete or replace at that
      // position is skipped.
      const std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
      switch (rng() % 3) {
        case 0: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = alphabet[rng() % alphabet.size()];
      }
    }
    auto parsed = parse_rfc3339(text);
    if (!parsed) {
      const std::string& e = parsed.error();
      // Any input may be rejected, but only with one of the reader's four texts.
      EXPECT_TRUE(e == "premature end of input" || e == "trailing input" ||
                  e == "input contains invalid characters" || e == "input is out of range")
          << text << ": " << e;
    }
  }
}

// The same instants as the system's date program computes them.
TEST(TimeParse, AgreesWithDate) {
  // The test needs a `date` program on the path and is skipped without one.
  if (std::system("command -v date >/dev/null 2>&1") != 0) GTEST_SKIP() << "no date program";
  const char* texts[] = {"2024-01-02T03:04:05Z",      "2024-02-29T23:59:59-05:30", "1969-12-31T23:59:59Z",
                         "2000-03-01T12:00:00+14:00", "1999-12-31T23:59:59.999Z",  "2038-01-19T03:14:08Z",
                         "1900-02-28T00:00:00Z"};
  for (const char* text : texts) {
    // `date -u -d` reads the same text, and `+%s` prints its whole seconds since the epoch. That
    // count must equal what the script's `time.parse(...):seconds()` returns.
    std::string cmd = std::string("date -u -d '") + text + "' +%s";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), &pclose);
    ASSERT_TRUE(pipe);
    std::array<char, 64> buf{};
    ASSERT_NE(std::fgets(buf.data(), buf.size(), pipe.get()), nullptr) << text;
    const int64_t expected = std::stoll(buf.data());
    auto run = run_script(std::string("return time.parse('") + text + "'):seconds()");
    EXPECT_EQ(run.value_json(), std::to_string(expected)) << text;
  }
}

TEST(TimeParse, SecondsNeedsItsDateTime) {
  // Called with a dot, `seconds` gets no self, so the first argument check fails. A table passed
  // as self fails the same check.
  auto run = run_script("local d = time.parse('2024-01-02T03:04:05Z') return d.seconds()");
  EXPECT_TRUE(run.error().starts_with("bad argument #1 to 'seconds' (expected LuaDateTime, got no value)"))
      << run.error();
  auto wrong = run_script("local d = time.parse('2024-01-02T03:04:05Z') return d.seconds({})");
  EXPECT_TRUE(wrong.error().starts_with("bad argument #1 to 'seconds' (expected LuaDateTime, got table)"));
}

}  // namespace
}  // namespace va::script
