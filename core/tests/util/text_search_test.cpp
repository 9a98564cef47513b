// The linear text search: the same answers as the library's search, work
// that grows with the two texts' lengths added (counted in the slices after
// which it asks whether to go on, so the check does not depend on the
// machine's speed), and a stop that ends it between two slices.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/src/util/text_search.hpp"

namespace va {
namespace {

TEST(TextSearch, FindsWhatTheLibraryFinds) {
  struct Case {
    std::string text;
    std::string needle;
    std::size_t from;
  };
  const Case cases[] = {
      {"", "", 0},
      {"abc", "", 0},
      {"abc", "", 3},
      {"abc", "", 4},
      {"", "a", 0},
      {"ab", "abc", 0},
      {"abc", "abc", 0},
      {"abc", "abc", 1},
      {"xabc", "abc", 0},
      {"a,b,,c", ",", 0},
      {"a,b,,c", ",", 2},
      {"a,b,,c", ",", 4},
      {"a,b,,c", ",", 5},
      {"a,b,,c", ",", 7},
      {"x--y--z", "--", 0},
      {"x---y", "--", 2},
      {"aaaaaaaaab", "aab", 0},
      {"abababababc", "ababc", 0},
      {"abababababa", "ababc", 0},
      {"bbbbbbbbba", "ba", 0},
      {"zzzzaaaaz", "aaaz", 0},
      {"line\r\nline\r\n", "\r\n", 5},
      {std::string("a\0b\0c", 5), std::string("\0c", 2), 0},
      {"\xff\xfe\xff\xff", "\xff\xff", 0},
      {"h\xc3\xa9j h\xc3\xa9j", "\xc3\xa9j", 3},
  };
  for (const auto& c : cases) {
    TextSearch search(c.needle);
    EXPECT_EQ(search.find(c.text, c.from), std::string_view(c.text).find(c.needle, c.from))
        << "'" << c.text << "' for '" << c.needle << "' from " << c.from;
  }
}

// Small alphabets make the periodic needles and near misses that the cut and
// the kept knowledge are about; every needle is searched from every place.
TEST(TextSearch, AgreesWithTheLibraryOnRandomTexts) {
  std::mt19937 random(48);
  for (const int letters : {2, 3, 4}) {
    std::uniform_int_distribution<int> letter(0, letters - 1);
    for (int round = 0; round < 3000; ++round) {
      const auto make = [&](std::size_t size) {
        std::string s;
        for (std::size_t i = 0; i < size; ++i) s += static_cast<char>('a' + letter(random));
        return s;
      };
      const std::string text = make(random() % 64);
      // Half the needles come from the text, so that they are found.
      std::string needle = make(1 + random() % 12);
      if (round % 2 == 0 && !text.empty()) {
        const std::size_t at = random() % text.size();
        needle = text.substr(at, 1 + random() % 12);
      }
      TextSearch search(needle);
      for (std::size_t from = 0; from <= text.size() + 1; ++from) {
        ASSERT_EQ(search.find(text, from), std::string_view(text).find(needle, from))
            << "'" << text << "' for '" << needle << "' from " << from;
      }
    }
  }
}

// Texts and needles that cost a search that compares the whole needle at
// each place their product (the library's search among them: minutes); the
// asks come with every slice of work.
TEST(TextSearch, WorkGrowsWithTheTextPlusTheNeedle) {
  constexpr std::size_t kText = std::size_t{1} << 22;
  constexpr std::size_t kNeedle = std::size_t{1} << 21;
  struct Case {
    const char* name;
    std::string text;
    std::string needle;
    std::size_t at;
  };
  std::string periodic;
  while (periodic.size() < kNeedle) periodic += "ab";
  std::string periodic_text;
  while (periodic_text.size() < kText) periodic_text += "ab";
  constexpr auto npos = TextSearch::npos;
  const Case cases[] = {
      {"a's, then a b", std::string(kText, 'a'), std::string(kNeedle, 'a') + "b", npos},
      {"a b, then a's", std::string(kText, 'a'), "b" + std::string(kNeedle, 'a'), npos},
      {"a's with a b in the middle", std::string(kText, 'a'),
       std::string(kNeedle / 2, 'a') + "b" + std::string(kNeedle / 2, 'a'), npos},
      {"a periodic needle that fails at its end", periodic_text, periodic + "c", npos},
      {"a periodic needle that fails at its start", periodic_text, "c" + periodic, npos},
      {"found at the text's end", std::string(kText, 'a') + "b", std::string(kNeedle, 'a') + "b",
       kText - kNeedle},
      {"a periodic needle found at the text's end", periodic_text + "c", periodic + "c", kText - kNeedle},
  };
  for (const auto& c : cases) {
    TextSearch search(c.needle);
    std::size_t asks = 0;
    const auto at = search.find(c.text, 0, [&] { return ++asks, true; });
    ASSERT_TRUE(at.has_value()) << c.name;
    EXPECT_EQ(*at, c.at) << c.name;
    // Each byte of the text is skipped or compared about twice at most.
    EXPECT_LE(asks, 3 * (c.text.size() + c.needle.size()) / TextSearch::kSliceBytes) << c.name;
  }
}

TEST(TextSearch, AStopEndsTheSearchBetweenSlices) {
  const std::string text(8 * TextSearch::kSliceBytes, 'a');
  for (const std::string& needle :
       std::vector<std::string>{"b", "aab", std::string(TextSearch::kSliceBytes, 'a') + "b"}) {
    TextSearch search(needle);
    std::size_t asks = 0;
    EXPECT_EQ(search.find(text, 0, [&] { return ++asks < 3; }), std::nullopt) << needle.size();
    EXPECT_EQ(asks, 3u) << needle.size();
  }
  // The slice is counted across calls: many short searches ask too.
  TextSearch comma(",");
  const std::string commas(4 * TextSearch::kSliceBytes, ',');
  std::size_t asks = 0;
  std::size_t pieces = 0;
  for (std::size_t at = 0;;) {
    const auto found = comma.find(commas, at, [&] { return ++asks, true; });
    if (!found || *found == TextSearch::npos) break;
    ++pieces;
    at = *found + 1;
  }
  EXPECT_EQ(pieces, commas.size());
  EXPECT_GE(asks, 3u);
}

}  // namespace
}  // namespace va
