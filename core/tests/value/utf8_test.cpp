// The inline ASCII shortcut of the UTF-8 check reads words, not bytes: a
// byte of 0x80 or above must be seen wherever it sits in the word and in the
// overlapping tail, for every length.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/src/value/utf8.hpp"

namespace va {
namespace {

struct Sequence {
  const char* bytes;
  bool valid;
};

const Sequence kSequences[] = {
    {"\xC3\xA9", true},           // U+00E9
    {"\xE2\x82\xAC", true},       // U+20AC
    {"\xF0\x9F\x98\x80", true},   // U+1F600
    {"\x7F", true},               // the highest ASCII byte
    {"\x80", false},              // a lone continuation byte
    {"\xC0\xAF", false},          // overlong
    {"\xED\xA0\x80", false},      // a surrogate
    {"\xF5\x80\x80\x80", false},  // beyond U+10FFFF
    {"\xE2\x82", false},          // cut short
    {"\xFF", false},
};

TEST(Utf8CheckTest, SequenceAtEveryOffsetOfEveryLength) {
  for (const Sequence& seq : kSequences) {
    const std::string piece(seq.bytes);
    const bool ascii_piece = piece == "\x7F";
    for (std::size_t len = piece.size(); len <= 40; ++len) {
      for (std::size_t at = 0; at + piece.size() <= len; ++at) {
        std::string text(len, 'a');
        text.replace(at, piece.size(), piece);
        SCOPED_TRACE(testing::Message() << "sequence " << testing::PrintToString(piece) << " length " << len
                                        << " offset " << at);
        EXPECT_EQ(is_ascii(text), ascii_piece);
        EXPECT_EQ(is_valid_utf8(text), seq.valid);
        EXPECT_EQ(is_valid_utf8(text), utf8_valid_prefix(text) == text.size());
      }
    }
  }
}

TEST(Utf8CheckTest, AsciiOfEveryLength) {
  std::string text;
  for (std::size_t len = 0; len <= 40; ++len) {
    EXPECT_TRUE(is_ascii(text)) << len;
    EXPECT_TRUE(is_valid_utf8(text)) << len;
    text.push_back(static_cast<char>(0x20 + len));
  }
}

// The lossy decoding's length is known before the text is made, and the
// forms that write it in place or in parts give the same bytes as the whole.
TEST(Utf8LossyTest, SizeInPlaceAndPartsAgreeWithTheWhole) {
  std::vector<std::string> texts = {"", "plain", std::string(100, '\xFF')};
  for (const auto& a : kSequences) {
    for (const auto& b : kSequences)
      texts.push_back(std::string("x") + a.bytes + b.bytes + "\xC3\xA9" + a.bytes);
  }
  for (const auto& text : texts) {
    const std::string whole = utf8_lossy(text);
    EXPECT_EQ(utf8_lossy_size(text), whole.size()) << text;
    std::string in_place(whole.size(), '\0');
    write_utf8_lossy(in_place.data(), text);
    EXPECT_EQ(in_place, whole) << text;
    for (std::size_t max : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{16}}) {
      std::string parts;
      for (std::size_t at = 0; at < text.size();) {
        const std::size_t took = append_utf8_lossy_part(parts, std::string_view(text).substr(at), max);
        ASSERT_GT(took, 0u);
        at += took;
      }
      EXPECT_EQ(parts, whole) << text << " in parts of " << max;
    }
  }
}

}  // namespace
}  // namespace va
