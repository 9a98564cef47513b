// libFuzzer target for the decoding of response bodies: whatever the bytes
// and whatever the Content-Type says, the text that comes out is valid
// UTF-8. The input is a Content-Type value, a line feed, and the body; the
// same body is also decoded from each encoding by its canonical name (chosen
// by the body's first byte), so every decoder meets every input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string_view>

#include "core/src/value/utf8.hpp"
#include "core/tests/support/fuzz_check.hpp"
#include "net/src/http/charset.hpp"

namespace {

using va::fuzz::fail;

// The WHATWG encodings by canonical name, and one name no table knows.
constexpr std::string_view kEncodings[] = {
    "UTF-8",        "IBM866",       "ISO-8859-2",   "ISO-8859-3",     "ISO-8859-4",       "ISO-8859-5",
    "ISO-8859-6",   "ISO-8859-7",   "ISO-8859-8",   "ISO-8859-8-I",   "ISO-8859-10",      "ISO-8859-13",
    "ISO-8859-14",  "ISO-8859-15",  "ISO-8859-16",  "KOI8-R",         "KOI8-U",           "macintosh",
    "windows-874",  "windows-1250", "windows-1251", "windows-1252",   "windows-1253",     "windows-1254",
    "windows-1255", "windows-1256", "windows-1257", "windows-1258",   "x-mac-cyrillic",   "GBK",
    "gb18030",      "Big5",         "EUC-JP",       "ISO-2022-JP",    "Shift_JIS",        "EUC-KR",
    "replacement",  "UTF-16BE",     "UTF-16LE",     "x-user-defined", "no-such-encoding",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<std::string_view> content_type;
  std::string_view body = input;
  if (auto lf = input.find('\n'); lf != std::string_view::npos) {
    content_type = input.substr(0, lf);
    body = input.substr(lf + 1);
  }

  if (!va::is_valid_utf8(va::net::http::decode_body(body, content_type)))
    fail("decode_body gives invalid UTF-8", content_type.value_or("no Content-Type"));
  if (content_type) {
    if (auto label = va::net::http::charset_of_content_type(*content_type)) {
      if (auto encoding = va::net::http::encoding_for_label(*label)) {
        if (!va::is_valid_utf8(va::net::http::decode_with(*encoding, body)))
          fail("decode_with gives invalid UTF-8", *encoding);
      }
    }
  }
  if (!body.empty()) {
    std::string_view encoding = kEncodings[static_cast<uint8_t>(body[0]) % std::size(kEncodings)];
    if (!va::is_valid_utf8(va::net::http::decode_with(encoding, body.substr(1))))
      fail("decode_with gives invalid UTF-8", encoding);
  }
  return 0;
}
