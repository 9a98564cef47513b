#include <gtest/gtest.h>

#include <random>

#include "core/src/codec/base64.hpp"

namespace va::codec {
namespace {

std::vector<uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Base64, StandardVectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  };
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"},
                        {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(bytes(c.plain)), c.encoded);
    auto back = base64_decode(c.encoded);
    ASSERT_TRUE(back.has_value()) << c.encoded << ": " << back.error();
    EXPECT_EQ(*back, bytes(c.plain));
  }
}

TEST(Base64, RandomBytesRoundTrip) {
  std::mt19937 rng(5);
  for (int n = 0; n < 300; ++n) {
    std::vector<uint8_t> data(n);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    EXPECT_EQ(base64_decode(base64_encode(data)).value(), data);
  }
}

TEST(Base64, StrictDecoding) {
  const char* rejected[] = {
      "Zg",         // padding missing
      "Zg=",        // padding short
      "Zh==",       // bits set after the last byte
      "Zm9=",       // the same with one padding character
      "Z===",       // too much padding
      "Zg=a",       // data after padding
      "Zg==Zg==",   // padding in the middle
      "Zm9v Yg==",  // white space inside
      "Zm9-",       // URL-safe alphabet
      "Zm9_",      "====",
  };
  for (const char* text : rejected) {
    auto r = base64_decode(text);
    EXPECT_FALSE(r.has_value()) << text;
    if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
  }
}

}  // namespace
}  // namespace va::codec
