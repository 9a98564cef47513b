// The segment matcher against a second reading of the same grammar: each of
// the four forms as an anchored regular expression, tried in order at every
// position, over many short random texts made of the grammar's own characters.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include <re2/re2.h>

#include "core/src/vars/string_with_vars.hpp"

namespace va {
namespace {

// Writes each segment as S'text' or V'key' with ^layer and :lua, followed by a space even after
// the last one, so that its output matches what oracle builds piece by piece.
std::string describe(const StringWithVars& t) {
  if (t.is_plain()) return "plain";
  std::string out;
  for (const Component& c : t.components()) {
    out += c.kind == ComponentKind::Static ? "S'" : "V'";
    out += t.span_text(c);
    out += '\'';
    if (c.parent_level) out += "^" + std::to_string(*c.parent_level);
    if (c.format_specifier == FormatSpecifier::Lua) out += ":lua";
    out += ' ';
  }
  return out;
}

// Reads the grammar's four forms at each position, in this order: exactly "{}" is literal text; a
// placeholder is an optional "$", "?" or "#", name characters, an optional "^digits" layer and an
// optional ":lua" or ":none"; any other "{" up to the first "}" is literal text; and a run of
// characters that are not "{", where a backslash and the "{" after it count together, is literal
// text. If no form matches, meaning a "{" has no "}" after it, the whole text is plain, as it is
// when no placeholder was found.
std::string oracle(const std::string& text) {
  static const RE2 empty_braces(R"(\{\})");
  static const RE2 placeholder(R"(\{([$?#]?[A-Za-z0-9._]+)(?:\^([0-9]+))?(?::(lua|none))?\})");
  static const RE2 braced(R"((?s)\{[^}]*\})");
  static const RE2 run(R"((?s)(?:\\\{|[^{])+)");
  std::string out;
  bool has_variable = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    re2::StringPiece input(text);
    re2::StringPiece m[4];
    // m[0] holds the whole match at pos, and its length decides how far the loop moves on.
    if (empty_braces.Match(input, pos, text.size(), RE2::ANCHOR_START, m, 1)) {
      out += "S'{}' ";
    } else if (placeholder.Match(input, pos, text.size(), RE2::ANCHOR_START, m, 4)) {
      has_variable = true;
      out += "V'" + std::string(m[1].data(), m[1].size()) + "'";
      if (!m[2].empty()) {
        // std::stoull throws out_of_range when the digits do not fit in 64 bits, and the layer
        // then reads as 0, as the parser reads it.
        unsigned long long level = 0;
        bool overflow = false;
        try {
          level = std::stoull(std::string(m[2].data(), m[2].size()));
        } catch (const std::out_of_range&) {
          overflow = true;
        }
        out += "^" + std::to_string(overflow ? 0 : level);
      }
      // ":none" leaves no mark, because describe prints only the Lua format.
      if (m[3] == "lua") out += ":lua";
      out += ' ';
    } else if (braced.Match(input, pos, text.size(), RE2::ANCHOR_START, m, 1) ||
               run.Match(input, pos, text.size(), RE2::ANCHOR_START, m, 1)) {
      out += "S'" + std::string(m[0].data(), m[0].size()) + "' ";
    } else {
      return "plain";
    }
    // Every form consumes at least one character, so the loop always ends.
    pos += m[0].size();
  }
  return has_variable ? out : "plain";
}

#ifndef VA_GRAMMAR_ORACLE_ROUNDS
// Both limits can be set at build time to run more or longer texts.
#define VA_GRAMMAR_ORACLE_ROUNDS 30000
#endif
#ifndef VA_GRAMMAR_ORACLE_MAX_LENGTH
#define VA_GRAMMAR_ORACLE_MAX_LENGTH 14
#endif

TEST(TemplateGrammarOracleTest, RandomTexts) {
  // The braces are listed several times so that they come up often, and "lua" and "none" are
  // single tokens so that format suffixes appear whole.
  const std::string alphabet[] = {"{", "{", "{",   "}",    "}", "\\", "x",  "y", "$", "#", "^", "1",
                                  "0", ":", "lua", "none", "l", " ",  "\n", "é", ".", "_", "@"};
  // The fixed seed makes every run try the same texts, so a failure can be reproduced from the
  // text shown.
  std::mt19937 rng(20261214);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1);
  // The length counts alphabet tokens, not bytes, because "lua" or "é" add more than one byte.
  std::uniform_int_distribution<int> length(0, VA_GRAMMAR_ORACLE_MAX_LENGTH);
  for (long i = 0; i < VA_GRAMMAR_ORACLE_ROUNDS; ++i) {
    std::string text;
    for (int n = length(rng); n > 0; --n) text += alphabet[pick(rng)];
    ASSERT_EQ(describe(StringWithVars::parse(text)), oracle(text)) << "text: " << text;
  }
}

}  // namespace
}  // namespace va
