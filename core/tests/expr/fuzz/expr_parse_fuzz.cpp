// libFuzzer target for Expr::parse: any text either fails with an error
// report or gives a tree whose canonical text reads back, as the same tree
// but for what the text form allows (a whole-number float below 2^63 reads
// back as its integer, infinity as the name inf), and prints the same text
// again. Texts with
// few open brackets are also matched by the plain backtracking matcher, which
// must agree node for node and error for error; the time-out catches any
// input that makes the parser slow again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/src/expr/expr.hpp"
#include "core/src/expr/grammar.hpp"
#include "core/tests/expr/read_back.hpp"
#include "core/tests/expr/reference_matcher.hpp"
#include "core/tests/support/fuzz_check.hpp"

namespace {

using va::fuzz::fail;

bool same_nodes(const std::vector<va::expr_grammar::Node>& a, const std::vector<va::expr_grammar::Node>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (a[k].rule != b[k].rule || a[k].start != b[k].start || a[k].end != b[k].end ||
        a[k].after != b[k].after)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto e = va::Expr::parse(text);
  if (e) {
    std::string canonical = e->display();
    auto back = va::Expr::parse(canonical);
    if (!back) fail("canonical text does not parse", text);
    if (!(*back == va::read_back_form(*e))) fail("canonical text reads back as another tree", text);
    if (back->display() != canonical) fail("canonical text of the read-back tree differs", text);
  } else if (e.error().display().empty()) {
    fail("empty error report", text);
  }

  // The plain matcher doubles its time with every open bracket that can
  // start a call; keep its share of the run short.
  std::size_t opens = 0;
  for (char c : text) opens += c == '(' || c == '[';
  if (opens <= 12 && size <= 4096) {
    auto got = va::expr_grammar::match_program(text);
    auto want = va::expr_reference::match_reference(text);
    if (got.has_value() != want.has_value()) fail("matchers disagree on success", text);
    if (got && !same_nodes(*got, *want)) fail("matchers disagree on nodes", text);
    if (!got && !(got.error() == want.error())) fail("matchers disagree on the error", text);
  }
  return 0;
}
