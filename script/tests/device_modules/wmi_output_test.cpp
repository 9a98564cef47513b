// Reading the remote-WMI program's output and the columns of a query.
#include "script/src/device_modules/wmi_output.hpp"

#include <gtest/gtest.h>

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

TEST(WmiText, ExitStatusAndEscapes) {
  EXPECT_EQ(exit_status_text(1), "exit code: 1");
  EXPECT_EQ(exit_status_text(0x80041003u), "exit code: 0x80041003");
  EXPECT_EQ(escape_wql_backslashes("a\\b\\\\c"), "a\\\\b\\\\\\\\c");
}

}  // namespace
}  // namespace va::script::wmi
