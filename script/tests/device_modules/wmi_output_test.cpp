// Reading the remote-WMI program's output and the columns of a query.
#include "script/src/device_modules/wmi_output.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace va::script::wmi {
namespace {

std::string rows_json(const std::vector<Value>& rows) {
  return Value::from_vec(Array(rows.begin(), rows.end())).to_json();
}

TEST(WmiColumns, TheSelectListOfAQuery) {
  struct Case {
    const char* query;
    std::vector<std::string> columns;
  };
  const Case cases[] = {
      {"SELECT Name, ProcessId FROM Win32_Process", {"NAME", "PROCESSID"}},
      {"select * from x", {"*"}},
      {"SeLeCt\ta,b\t\tFrOm t", {"A", "B"}},
      // The list runs to the last "from" of the line.
      {"select a from b from c", {"A FROM B"}},
      // No select ... from: one empty column.
      {"no query here", {""}},
      {"select from t", {""}},
      // The list cannot span a line feed, though white space around it can.
      {"select a\n, b from t", {""}},
      {"select\na, b\nfrom t", {"A", "B"}},
      {"xselect a,,a from t", {"A", "", "A"}},
      // Unicode: full upper-casing and white space.
      {"select stra\xC3\x9F"
       "e,\xE3\x80\x80x\xE3\x80\x80 from t",
       {"STRASSE", "X"}},
  };
  for (const auto& c : cases) EXPECT_EQ(query_columns(c.query), c.columns) << c.query;
}

TEST(WmiOutput, RowsOfTheSelectedColumns) {
  struct Case {
    const char* output;
    std::vector<std::string> columns;
    const char* rows;
  };
  const Case cases[] = {
      {"CLASS: Win32_Process\nName|ProcessId|Handle\nsvchost|4|x\n",
       {"NAME", "PROCESSID"},
       "[{\"Name\":\"svchost\",\"ProcessId\":4.0}]"},
      {"CLASS: x\r\nName|ProcessId\r\nsvchost|4\r\n",
       {"NAME", "PROCESSID"},
       "[{\"Name\":\"svchost\",\"ProcessId\":4.0}]"},
      {"CLASS: x\nA|b\n1|2\n", {"*"}, "[{\"A\":1.0,\"b\":2.0}]"},
      {"", {"*"}, "[]"},
      {"CLASS: x\n", {"*"}, "[]"},
      {"CLASS: x\nA|B\n", {"*"}, "[]"},
      // Numbers only where the whole field reads as one.
      {"c\nV\n1e3\n 5\nnan\n-2.5\n1.\n.5\n+3\ne5\n1e\n0x10\n\n",
       {"V"},
       "[{\"V\":1000.0},{\"V\":\" "
       "5\"},{\"V\":0.0},{\"V\":-2.5},{\"V\":1.0},{\"V\":0.5},{\"V\":3.0},{\"V\":\"e5\"},"
       "{\"V\":\"1e\"},{\"V\":\"0x10\"},{\"V\":\"\"}]"},
      // Equal header names: the later field wins; surplus fields are dropped.
      {"c\nA|A\n1|2|3|4\n", {"A"}, "[{\"A\":2.0}]"},
      // A query without a select list keeps nothing, unless a name is empty.
      {"c\nA|\n1|2\n", {""}, "[{\"\":2.0}]"},
      {"c\nA|B\n1\nx|y\n", {"B"}, "[{},{\"B\":\"y\"}]"},
  };
  // Numbers are Floats (shown with their fraction).
  for (const auto& c : cases)
    EXPECT_EQ(rows_json(parse_wmic_output(c.output, c.columns)), c.rows) << c.output;
}

TEST(WmiOutput, ArbitraryOutputNeverFails) {
  std::mt19937 rng(7);
  const std::string alphabet = "ab|\n\r 1e.+-\xC3\x9F\xFF";
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 200);
    for (int i = 0; i < n; ++i) text += alphabet[rng() % alphabet.size()];
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n';
    auto rows = parse_wmic_output(text, {"*"});
    EXPECT_LE(rows.size(), lines + 1);
    query_columns(text);  // must not fail either
  }
}

// A budget that records what it was told, refuses beyond `room` and stops
// once told `stop_after` times.
struct TestBudget final : JsonBudget {
  std::size_t room = SIZE_MAX;
  std::size_t stop_after = SIZE_MAX;
  std::size_t held = 0;
  std::size_t asked = 0;
  bool hold(std::size_t bytes) override {
    if (bytes > room) return false;
    held = bytes;
    return true;
  }
  bool must_stop() override { return ++asked > stop_after; }
};

std::optional<RowsEnded> ended(const std::expected<std::vector<Value>, RowsEnded>& rows) {
  return rows ? std::nullopt : std::optional(rows.error());
}

// What the rows hold is told before it is built: at least their texts and
// a value each, whatever shape they have; the reading ends where the budget
// refuses or says stop.
TEST(WmiOutput, RowsAreCountedAsTheyAreRead) {
  const auto output_of = [](const std::string& row, std::size_t rows) {
    std::string out = "CLASS: x\nName|State|Id\n";
    for (std::size_t i = 0; i < rows; ++i) out += row + "\n";
    return out;
  };
  const std::string long_text(1000, 'x');
  // A header of 20,000 names and a row of as many fields.
  std::string wide = "c\n";
  for (int i = 0; i < 20000; ++i) wide += (i > 0 ? "|c" : "c") + std::to_string(i);
  wide += "\n" + std::string(19999, '|') + "\n";
  struct Case {
    const char* name;
    std::string output;
    std::size_t at_least;  // bytes the rows surely hold
  };
  const Case cases[] = {
      {"empty rows", output_of("", 5000), 5000 * sizeof(Value)},
      {"numbers", output_of("1|2|3", 5000), 5000 * (sizeof(Value) + 3 * sizeof(ObjectEntry))},
      {"long texts", output_of(long_text + "|" + long_text, 500), 500 * 2 * long_text.size()},
      {"one row of many fields", wide, 20000 * sizeof(ObjectEntry)},
  };
  for (const auto& c : cases) {
    TestBudget budget;
    auto rows = parse_wmic_output(c.output, {"*"}, budget);
    ASSERT_TRUE(rows.has_value()) << c.name;
    EXPECT_EQ(rows_json(*rows), rows_json(parse_wmic_output(c.output, {"*"}))) << c.name;
    EXPECT_GE(budget.held, c.at_least) << c.name;
    // Well short of what it holds, refused; told to stop, stopped.
    TestBudget small;
    small.room = c.at_least / 2;
    EXPECT_EQ(ended(parse_wmic_output(c.output, {"*"}, small)), RowsEnded::OutOfMemory) << c.name;
    TestBudget stopping;
    stopping.stop_after = 0;
    EXPECT_EQ(ended(parse_wmic_output(c.output, {"*"}, stopping)), RowsEnded::Stopped) << c.name;
  }
}

TEST(WmiText, ExitStatusAndEscapes) {
  EXPECT_EQ(exit_status_text(1), "exit code: 1");
  EXPECT_EQ(exit_status_text(0x80041003u), "exit code: 0x80041003");
  EXPECT_EQ(escape_wql_backslashes("a\\b\\\\c"), "a\\\\b\\\\\\\\c");
}

}  // namespace
}  // namespace va::script::wmi
