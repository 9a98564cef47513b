// Checks the varint and zigzag writers and readers against the protobuf
// runtime of the system's Python, an encoder written by other people.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

#include "protocol/src/wire/reader.hpp"
#include "protocol/src/wire/writer.hpp"
#include "protocol/tests/wire/wire_test_util.hpp"

namespace va::wire {
namespace {

// VA_SOURCE_DIR locates the Python script; without it, the path is relative to the working
// directory.
std::string oracle_script() {
  const char* src = std::getenv("VA_SOURCE_DIR");
  return std::string(src ? src : ".") + "/protocol/tests/wire/varint_oracle.py";
}

// Runs python3 importing google.protobuf, and a non-zero exit status makes the test skip rather
// than fail.
bool oracle_available() {
  return std::system("/usr/bin/python3 -c 'import google.protobuf' >/dev/null 2>&1") == 0;
}

TEST(WireVarintOracle, MatchesProtobufEncoding) {
  if (!oracle_available()) GTEST_SKIP() << "python3-protobuf is not installed";
  struct Item {
    char kind;
    uint64_t u;
    int64_t s;
  };
  std::vector<Item> items;
  std::mt19937_64 rng(2024);
  // 127/128 and 16383/16384 sit where the varint grows from one to two bytes and from two to
  // three. 2^32 - 1 and 2^32 bracket the u32 range.
  std::vector<uint64_t> unsigned_edges = {0,
                                          1,
                                          127,
                                          128,
                                          300,
                                          16383,
                                          16384,
                                          (1ull << 32) - 1,
                                          1ull << 32,
                                          (1ull << 63),
                                          std::numeric_limits<uint64_t>::max()};
  std::vector<int64_t> signed_edges = {
      0, -1, 1, -64, 64, -65, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  for (uint64_t u : unsigned_edges) items.push_back({'u', u, 0});
  // The u32 items ('w') take only the edges that fit in 32 bits.
  for (uint64_t u : unsigned_edges) {
    if (u <= std::numeric_limits<uint32_t>::max()) items.push_back({'w', u, 0});
  }
  for (int64_t s : signed_edges) items.push_back({'s', 0, s});
  // Each of the 300 rounds adds one u64, one u32 made from the low 32 bits of that draw, and one
  // signed value with a random sign.
  for (int i = 0; i < 300; ++i) {
    uint64_t r = rng() >> (rng() % 64);  // every length
    items.push_back({'u', r, 0});
    items.push_back({'w', r & 0xFFFFFFFF, 0});
    items.push_back({'s', 0, static_cast<int64_t>(rng() >> (rng() % 64)) * ((rng() & 1) ? -1 : 1)});
  }

  auto dir = std::filesystem::temp_directory_path();
  // The process id keeps the file name distinct for each process.
  auto in_path = dir / ("wire-oracle-in-" + std::to_string(::getpid()));
  {
    std::ofstream in(in_path);
    for (const auto& it : items) {
      if (it.kind == 's') {
        in << "s " << it.s << "\n";
      } else {
        in << it.kind << ' ' << it.u << "\n";
      }
    }
  }
  // The script reads one "kind value" line per item on stdin and must print one line per item in
  // the same order, because outputs are matched by index.
  std::string cmd = "/usr/bin/python3 " + oracle_script() + " < " + in_path.string();
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> lines;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe)) {
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines.push_back(line);
  }
  // The script must exit with status 0, and its line count must equal the item count before any
  // comparison is made.
  ASSERT_EQ(::pclose(pipe), 0);
  std::filesystem::remove(in_path);
  ASSERT_EQ(lines.size(), items.size());

  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    WireWriter w;
    if (it.kind == 'u') w.write_varint_u64(it.u);
    if (it.kind == 'w') w.write_varint_u32(static_cast<uint32_t>(it.u));
    if (it.kind == 's') w.write_i64(it.s);
    std::string ours;
    // Formats our bytes as contiguous uppercase hex, the form each oracle line is compared with.
    for (uint8_t b : w.bytes()) ours += fmt::format("{:02X}", b);
    ASSERT_EQ(ours, lines[i]) << it.kind << " "
                              << (it.kind == 's' ? std::to_string(it.s) : std::to_string(it.u));

    // And the reader takes the oracle's bytes back to the number.
    auto bytes = test::hex(lines[i]);
    WireReader r(bytes);
    switch (it.kind) {
      case 'u': EXPECT_EQ(r.read_varint_u64().value(), it.u); break;
      case 'w': EXPECT_EQ(r.read_varint_u32().value(), it.u); break;
      default: EXPECT_EQ(r.read_i64().value(), it.s); break;
    }
    EXPECT_EQ(r.remaining(), 0u);
  }
}

}  // namespace
}  // namespace va::wire
