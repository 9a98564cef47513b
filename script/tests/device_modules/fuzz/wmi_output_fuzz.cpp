// libFuzzer target for the reading of the remote-WMI program's output. The
// input's first line is the query, the rest the program's output; both are
// made valid UTF-8 as the script table does before it parses. Every line
// after the header gives one row, an object whose keys are header names and
// whose values are Floats or UTF-8 Strings.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "core/src/value/utf8.hpp"
#include "core/tests/support/fuzz_check.hpp"
#include "script/src/device_modules/wmi_output.hpp"

namespace {

using va::fuzz::fail;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t lf = input.find('\n');
  if (lf == std::string_view::npos) return 0;
  const std::string query = va::utf8_lossy(input.substr(0, lf));
  const std::string output = va::utf8_lossy(input.substr(lf + 1));

  const auto columns = va::script::wmi::query_columns(query);
  if (columns.empty()) fail("a query without even the empty column");
  for (const auto& c : columns) {
    if (!va::is_valid_utf8(c)) fail("a column name that is not UTF-8");
  }
  const auto rows = va::script::wmi::parse_wmic_output(output, columns);

  // The lines as the reader must see them: split at line feeds, a final
  // line feed starting no further line, a carriage return before it dropped.
  std::size_t lines = 0;
  std::string_view rest = output;
  std::string_view header;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (++lines == 2) header = rest.substr(0, end);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (header.ends_with('\r')) header.remove_suffix(1);
  if (rows.size() != (lines < 2 ? 0 : lines - 2)) fail("the rows are not one per line after the header");

  std::set<std::string_view> names;
  for (std::size_t start = 0;;) {
    const std::size_t bar = header.find('|', start);
    names.insert(header.substr(start, bar == std::string_view::npos ? bar : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  for (const auto& row : rows) {
    const auto* object = row.as_object();
    if (!object) fail("a row that is not an object");
    if (object->size() > names.size()) fail("a row with more fields than the header names");
    for (const auto& entry : object->entries()) {
      if (!names.contains(entry.key.view())) fail("a row field under a name the header does not hold");
      const auto kind = entry.value.kind();
      if (kind != va::Value::Kind::Float && kind != va::Value::Kind::String)
        fail("a field neither Float nor String");
      if (kind == va::Value::Kind::String && !va::is_valid_utf8(entry.value.to_text()))
        fail("a String field that is not UTF-8");
    }
  }
  return 0;
}
