// The fuzz seeds are written by an encoder of their own (Python); the
// decoder must read every well-formed one and refuse the over-deep ones.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "protocol/src/wire/packet.hpp"

namespace va::wire {
namespace {

namespace fs = std::filesystem;

TEST(WireCorpus, SeedsFromAnIndependentEncoderDecode) {
  const char* src = std::getenv("VA_SOURCE_DIR");
  fs::path dir = fs::path(src ? src : ".") / "protocol/tests/wire/fuzz/corpus";
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto p = decode_packet(bytes);
    if (name.starts_with("msg_") || name.starts_with("event_") || name == "deep_arrays_128") {
      EXPECT_TRUE(p.has_value()) << name << ": " << p.error().display();
      ++checked;
    } else if (name.starts_with("deep_")) {
      ASSERT_FALSE(p.has_value()) << name;
      EXPECT_EQ(p.error().kind(), WireError::Kind::Rejected) << name;
      ++checked;
    }
  }
  EXPECT_GT(checked, 30);
}

}  // namespace
}  // namespace va::wire
