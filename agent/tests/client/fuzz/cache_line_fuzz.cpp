// libFuzzer target for the reading side of the event cache: the file's text
// split into lines and each line decoded. The lines cover the text exactly
// (a line feed, or a carriage return and line feed, between them); a line
// that decodes as base64 is the one canonical text of its bytes; and a
// packet read from a line, cached again, reads back from its new line as the
// packet that was written (the same bytes when written once more).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "agent/src/client/event_cache.hpp"
#include "core/src/codec/base64.hpp"
#include "core/src/value/utf8.hpp"
#include "core/tests/support/fuzz_check.hpp"
#include "protocol/src/wire/packet.hpp"

namespace {

using va::fuzz::fail;

void check_lines(std::string_view text) {
  const auto lines = va::client::cache_lines(text);
  std::size_t pos = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto line = lines[i];
    if (line.data() != text.data() + pos) fail("a line that is not where the text has it");
    if (line.find('\n') != std::string_view::npos) fail("a line holding a line feed");
    pos += line.size();
    if (text.substr(pos).starts_with("\r\n")) {
      pos += 2;
    } else if (text.substr(pos).starts_with('\n')) {
      pos += 1;
    } else if (pos != text.size()) {
      fail("a line that ends before a line feed");
    }
  }
  if (pos != text.size()) fail("lines that do not cover the text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace va::client;
  using va::codec::base64_decode;
  using va::codec::base64_encode;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_lines(text);

  for (std::string_view line : cache_lines(text)) {
    auto read = decode_cache_line(line);
    if (!read) {
      if (read.error().text.empty()) fail("a dropped line without a reason");
    }
    if (va::is_valid_utf8(line)) {
      const std::string_view trimmed = trim_white_space(line);
      if (auto bytes = base64_decode(trimmed); bytes && base64_encode(*bytes) != trimmed)
        fail("base64 text that is not the canonical text of its bytes");
    }
    if (!read || !*read) continue;
    auto bytes = va::wire::encode_packet(**read);
    if (!bytes) fail("a cached packet does not encode");
    const std::string again = base64_encode(*bytes);
    auto decoded = base64_decode(again);
    if (!decoded || *decoded != *bytes) fail("base64 does not read back its own text");
    auto reread = decode_cache_line(again);
    if (!reread) fail("a cached line does not read back");
    if (!*reread) fail("a cached line reads back as blank");
    auto rewritten = va::wire::encode_packet(**reread);
    if (!rewritten || *rewritten != *bytes) fail("a cached packet reads back as another");
  }
  return 0;
}
