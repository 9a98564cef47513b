// libFuzzer target for the JSON reader: any text either fails with a reason
// and a place inside the text, or gives a value whose compact JSON is valid
// UTF-8, reads back, and writes the same text again (the writer's form is a
// fixed point after one round).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/src/value/utf8.hpp"
#include "core/src/value/value.hpp"
#include "core/tests/support/fuzz_check.hpp"

namespace {

using va::fuzz::fail;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = va::Value::deserialize_json(text);
  if (!value) {
    const auto& e = value.error();
    std::size_t lines = 1;
    for (char c : text) lines += c == '\n';
    if (e.reason().empty() || e.line < 1 || e.line > lines || e.column > text.size())
      fail("an error without a reason or with a place outside the text", text);
    return 0;
  }
  const std::string json = value->to_json();
  if (!va::is_valid_utf8(json)) fail("written JSON is not UTF-8", json);
  auto again = va::Value::deserialize_json(json);
  if (!again) fail("written JSON does not read back", json);
  const std::string json2 = again->to_json();
  if (json2 != json) fail("written JSON reads back as another value", json);
  return 0;
}
