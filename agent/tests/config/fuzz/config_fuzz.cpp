// libFuzzer target for the configuration file. Any text either fails with a
// Deserialize error, or gives a record that writes (as load_config rewrites
// the file after reading it), and the written text is valid UTF-8, reads back
// as the same record and writes the same text again. The file is taken only
// when it is valid UTF-8, so such a text must always write.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/src/config/config.hpp"
#include "core/src/value/utf8.hpp"
#include "core/tests/support/fuzz_check.hpp"

namespace {

using va::fuzz::fail;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = va::agent::parse_config(text);
  if (!config) {
    if (config.error().kind() != va::agent::ConfigError::Kind::Deserialize || config.error().detail().empty())
      fail("a parse error that is not a Deserialize error with a reason", text);
    return 0;
  }
  auto written = va::agent::serialize_config(*config);
  if (!written) {
    if (va::is_valid_utf8(text)) fail("a record read from UTF-8 text does not write", text);
    return 0;
  }
  if (!va::is_valid_utf8(*written)) fail("the written file is not UTF-8", *written);
  auto again = va::agent::parse_config(*written);
  if (!again) fail("the written file does not read back", *written + "\n" + again.error().display());
  if (*again != *config) fail("the written file reads back as another record", *written);
  auto rewritten = va::agent::serialize_config(*again);
  if (!rewritten || *rewritten != *written) fail("the written file is not written the same again", *written);
  return 0;
}
