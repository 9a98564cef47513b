// Parsing a typical calculated-item expression, and writing its canonical text.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "core/src/expr/expr.hpp"

namespace {

// One expression mixing function calls, item references, a variable, a list, and arithmetic,
// comparison and logical operators, so each benchmark covers many node kinds at once.
constexpr const char* kTypical =
    "(last({@item:1001}) + last({@item:1002})) / 2 > {net.threshold} and "
    "not iserror({@item:1003}) or listcontains([\"up\", \"degraded\"], last({@item:1004}))";

void BM_ParseTypical(benchmark::State& state) {
  for (auto _ : state) {
    auto e = va::Expr::parse(kTypical);
    benchmark::DoNotOptimize(e);
  }
  // Reporting the bytes handled per iteration turns the result into a parsing throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(std::strlen(kTypical)));
}
BENCHMARK(BM_ParseTypical);

void BM_CanonicalText(benchmark::State& state) {
  // Parsed once outside the loop so that only display() is timed; the text is taken to parse
  // successfully.
  auto e = va::Expr::parse(kTypical);
  for (auto _ : state) {
    std::string text = e->display();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_CanonicalText);

// The trailing operator makes parsing fail, so this times the error path.
void BM_ParseError(benchmark::State& state) {
  for (auto _ : state) {
    auto e = va::Expr::parse("last({@item:1001}) + ");
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_ParseError);

}  // namespace
