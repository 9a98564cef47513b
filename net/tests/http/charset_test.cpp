#include "net/src/http/charset.hpp"

#include <gtest/gtest.h>

#include "core/src/value/utf8.hpp"

namespace va::net::http {
namespace {

TEST(Charset, LabelsResolveByTheWhatwgTable) {
  struct Case {
    std::string_view label;
    std::optional<std::string_view> encoding;
  };
  const Case cases[] = {
      {"utf-8", "UTF-8"},
      {" UTF8 ", "UTF-8"},
      {"latin1", "windows-1252"},
      {"ISO-8859-1", "windows-1252"},
      {"us-ascii", "windows-1252"},
      {"cp1251", "windows-1251"},
      {"gb2312", "GBK"},
      {"utf-16", "UTF-16LE"},
      {"iso-2022-kr", "replacement"},
      {"x-user-defined", "x-user-defined"},
      {"latin-1", std::nullopt},
      {"", std::nullopt},
      {"utf-7", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(encoding_for_label(c.label), c.encoding) << c.label;
}

TEST(Charset, EveryTableEncodingDecodes) {
  // Each encoding of the table has a working decoder: plain ASCII letters
  // come back unchanged (or, for the two UTF-16 forms, pairwise).
  for (std::string_view e :
       {"IBM866",       "ISO-8859-2",   "ISO-8859-3",   "ISO-8859-4",     "ISO-8859-5",   "ISO-8859-6",
        "ISO-8859-7",   "ISO-8859-8",   "ISO-8859-8-I", "ISO-8859-10",    "ISO-8859-13",  "ISO-8859-14",
        "ISO-8859-15",  "ISO-8859-16",  "KOI8-R",       "KOI8-U",         "macintosh",    "windows-874",
        "windows-1250", "windows-1251", "windows-1252", "windows-1253",   "windows-1254", "windows-1255",
        "windows-1256", "windows-1257", "windows-1258", "x-mac-cyrillic", "GBK",          "gb18030",
        "Big5",         "EUC-JP",       "ISO-2022-JP",  "Shift_JIS",      "EUC-KR",       "x-user-defined"}) {
    EXPECT_EQ(decode_with(e, "abc"), "abc") << e;
  }
  EXPECT_EQ(decode_with("UTF-16LE", std::string("a\0b\0", 4)), "ab");
  EXPECT_EQ(decode_with("UTF-16BE", std::string("\0a\0b", 4)), "ab");
}

TEST(Charset, ContentTypeCharsetParameter) {
  struct Case {
    std::string_view header;
    std::optional<std::string> charset;
  };
  const Case cases[] = {
      {"text/plain; charset=windows-1251", "windows-1251"},
      {"text/html;CHARSET=\"ISO-8859-2\"", "ISO-8859-2"},
      {"text/plain; format=flowed; charset=koi8-r", "koi8-r"},
      {"text/plain", std::nullopt},
      {"text/plain; charset", std::nullopt},             // not a media type
      {"plain; charset=koi8-r", std::nullopt},           // no subtype
      {"text/plain; charset=\"koi8-r", std::nullopt},    // open quote
      {"text/plain; charset=k\xC3\xB6i", std::nullopt},  // not printable ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(charset_of_content_type(c.header), c.charset) << c.header;
}

TEST(Charset, BodyDecoding) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string_view> content_type;
    std::string text;
  };
  const Case cases[] = {
      {"windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2", "text/plain; charset=windows-1251",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"no header is UTF-8", "caf\xC3\xA9", std::nullopt, "caf\xC3\xA9"},
      {"no charset is UTF-8", "caf\xE9", "text/plain", "caf\xEF\xBF\xBD"},
      {"unknown label is UTF-8", "caf\xC3\xA9", "text/plain; charset=x-unknown", "caf\xC3\xA9"},
      {"latin1 is windows-1252", "\x80", "text/plain; charset=latin1", "\xE2\x82\xAC"},
      {"UTF-16LE BOM beats the header",
       std::string("\xFF\xFE"
                   "A\0",
                   4),
       "text/plain; charset=windows-1251", "A"},
      {"UTF-16BE BOM", std::string("\xFE\xFF\0A", 4), std::nullopt, "A"},
      {"UTF-8 BOM removed", "\xEF\xBB\xBFhi", "text/plain; charset=windows-1251", "hi"},
      {"odd UTF-16 tail",
       std::string("\xFF\xFE"
                   "A\0B",
                   5),
       std::nullopt, "A\xEF\xBF\xBD"},
      {"replacement", "abc", "text/plain; charset=iso-2022-kr", "\xEF\xBF\xBD"},
      {"empty body", "", "text/plain; charset=utf-16", ""},
      {"ISO-8859-16", "\xA4\xAA", "text/plain; charset=iso-8859-16", "\xE2\x82\xAC\xC8\x98"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_body(c.body, c.content_type), c.text) << c.name;
}

TEST(Charset, RandomBytesNeverBreakTheDecoders) {
  // Every decoder gives valid UTF-8 whatever it is fed.
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (std::string_view e : {"UTF-8", "UTF-16LE", "UTF-16BE", "Shift_JIS", "EUC-KR", "gb18030", "Big5",
                             "ISO-2022-JP", "windows-1252", "ISO-8859-16"}) {
    for (int round = 0; round < 50; ++round) {
      std::string bytes(next() % 64, '\0');
      for (char& c : bytes) c = static_cast<char>(next() >> 16);
      std::string text = decode_with(e, bytes);
      EXPECT_EQ(utf8_lossy(text), text) << e;
    }
  }
}

}  // namespace
}  // namespace va::net::http
