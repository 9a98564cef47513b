// Guarded streams over regular files against the C library's own streams:
// the same calls give the same positions, reads and bytes in the file.
#include "platform/src/files/guarded_stream.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "platform/tests/support/child.hpp"

namespace va::platform {
namespace {

// Calls, separated by blanks, switching between reading and writing as C
// allows: rN reads N bytes, w:TEXT writes TEXT, sN seeks to N from the
// start, c+N and c-N from the position, eN to N before the end, t tells the
// position, f flushes.
const char* const kSequences[] = {
    // A relative seek after a write that kept data read before it.
    "r10 s50 w:ABCDE c+0 t w:xyz t",
    "r10 s50 w:ABCDE t w:xyz",
    "s50 w:ABCDE c-2 w:xyz t s45 r12",
    "r1 c+0 w:head c+3 w:tail t s0 r12",
    "w:one c+0 t w:two c+0 t f r4 c+0 w:three t",
    "r5 c+1 w:WWWWWWWWWWWWWWWWWWWW e3 w:END t",
    "e0 w:tail c-4 r4 c+0 t",
    "r299 c+0 w:A t f r2 t",
};

// Runs `sequence` on `f` and gives each call's result, then the file's bytes.
std::string run(std::FILE* f, const std::string& sequence, const std::filesystem::path& path) {
  std::ostringstream out;
  std::istringstream calls(sequence);
  for (std::string c; calls >> c;) {
    out << c << '=';
    switch (c[0]) {
      case 'r': {
        std::string got(std::stoul(c.substr(1)), '\0');
        got.resize(std::fread(got.data(), 1, got.size(), f));
        out << '[' << got << ']';
        break;
      }
      case 'w': out << std::fwrite(c.data() + 2, 1, c.size() - 2, f); break;
      case 's': out << std::fseek(f, std::stol(c.substr(1)), SEEK_SET); break;
      case 'c': out << std::fseek(f, std::stol(c.substr(1)), SEEK_CUR); break;
      case 'e': out << std::fseek(f, -std::stol(c.substr(1)), SEEK_END); break;
      case 't': out << std::ftell(f); break;
      case 'f': out << std::fflush(f); break;
      default: ADD_FAILURE() << "no call " << c;
    }
    out << ' ';
  }
  std::fclose(f);
  std::ifstream in(path, std::ios::binary);
  out << std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return out.str();
}

TEST(GuardedStream, SeeksReadsAndWritesAsTheLibrarysOwnStreams) {
  test::TempDir dir;
  std::string initial;
  for (int i = 0; i < 10; ++i) initial += std::string(29, '.') + "\n";
  const auto own_path = dir.path() / "own.txt";
  const auto guarded_path = dir.path() / "guarded.txt";
  struct Buffering {
    const char* name;
    int mode;
    std::size_t size;
  };
  const Buffering bufferings[] = {{"default", -1, 0}, {"none", _IONBF, 0}, {"16 bytes", _IOFBF, 16}};
  for (const char* mode : {"r+", "w+", "a+"}) {
    for (const auto& b : bufferings) {
      for (const char* sequence : kSequences) {
        SCOPED_TRACE(std::string(mode) + ", " + b.name + ": " + sequence);
        std::ofstream(own_path, std::ios::binary) << initial;
        std::ofstream(guarded_path, std::ios::binary) << initial;
        std::FILE* own = std::fopen(own_path.c_str(), mode);
        std::FILE* guarded = open_guarded_stream(guarded_path.c_str(), mode, {});
        ASSERT_NE(own, nullptr);
        ASSERT_NE(guarded, nullptr);
        if (b.mode >= 0) {
          std::setvbuf(own, nullptr, b.mode, b.size);
          std::setvbuf(guarded, nullptr, b.mode, b.size);
        }
        EXPECT_EQ(run(guarded, sequence, guarded_path), run(own, sequence, own_path));
      }
    }
  }
}

}  // namespace
}  // namespace va::platform
