// The text side of remote WMI queries: the column list a query selects, the
// command line of the remote-WMI program, the reading of its output into
// rows, and the building of WQL query texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/value/json.hpp"
#include "core/src/value/value.hpp"

namespace va::script::wmi {

// The program that runs remote queries.
inline constexpr const char* kWmicPath = "/opt/varnel/bin/wmic";

// The longest query the program can take: the query is one argument of its
// command line, with every "\" doubled, and the kernel refuses an argument
// of more than 32 pages (131072 bytes with its closing NUL).
inline constexpr std::size_t kMaxQueryBytes = 131071;
// The query's length as the program is given it: every "\" counts twice.
std::size_t passed_query_size(std::string_view query);

// The columns between "select" and "from" (letters in any case, white space
// around), split at ",", trimmed and upper-cased; one empty text when the
// query has no such part. `query` must be valid UTF-8.
std::vector<std::string> query_columns(std::string_view query);
// The most that query_columns holds at once for a query of `size` bytes, its
// result included (a tally of its tables per query byte).
std::size_t query_columns_bound(std::size_t size);

// Upper case in the full Unicode sense (one letter may become several).
std::string upper(std::string_view text);

// Every "\" doubled.
std::string escape_wql_backslashes(std::string_view query);

// The program's arguments after its path.
std::vector<std::string> wmic_arguments(const std::string& user, const std::string& password,
                                        const std::optional<std::string>& name_space, const std::string& host,
                                        std::string_view query);

enum class RowsEnded { OutOfMemory, Stopped };

// Rows (Objects of Float and String values) from the program's output: the
// first line is skipped, the second names the columns ("|"-separated), each
// further line is a row of which only the selected columns are kept ("*"
// keeps all). Fields beyond the header's names are dropped. The rows are
// counted against `budget` as they are built, as a JSON reading counts the
// value it builds (told what they hold in all before they grow by much, and
// every so many rows, when it is also asked whether to stop).
std::expected<std::vector<Value>, RowsEnded> parse_wmic_output(std::string_view output,
                                                               const std::vector<std::string>& columns,
                                                               JsonBudget& budget);
// The same without a bound.
std::vector<Value> parse_wmic_output(std::string_view output, const std::vector<std::string>& columns);

// "exit code: 1"; a code with the highest bit set in hexadecimal ("0x...").
std::string exit_status_text(uint32_t code);

// The most build_wql holds while it builds (the query itself, at most).
std::size_t wql_building_bound(const std::optional<std::string>& instance,
                               const std::optional<std::string>& table,
                               const std::vector<std::string>& columns);
// The query for one instance ("Class|Key|Value") or a whole table, with the
// columns joined by ",". Errors: "WMI: invalid instance id '<instance>'" (a
// long instance id shown by its start and its length) and
// "buildwql: no instance or table specified".
std::expected<std::string, std::string> build_wql(const std::optional<std::string>& instance,
                                                  const std::optional<std::string>& table,
                                                  const std::vector<std::string>& columns);

}  // namespace va::script::wmi
