// Costs paid on every scheduled run: variable lookups, template rendering and
// the rendering of argument maps.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/src/vars/render.hpp"

namespace va {
namespace {

// Five groups with ids 1 to 5, each holding 40 integer variables named "group<g>.var<i>"; group 3
// also holds "net.address" and group 4 "http.port", so each name used by the templates lives in
// exactly one group.
struct Fixture {
  Fixture() {
    for (int64_t g = 1; g <= 5; ++g) {
      std::vector<std::pair<Text, Value>> vars;
      for (int i = 0; i < 40; ++i)
        vars.emplace_back(Text("group" + std::to_string(g) + ".var" + std::to_string(i)), Value::from_i64(i));
      if (g == 3) vars.emplace_back(Text("net.address"), Value::from_string("192.0.2.10"));
      if (g == 4) vars.emplace_back(Text("http.port"), Value::from_i64(8080));
      store.add_group(g, Object::from_pairs(std::move(vars)));
    }
  }
  // The scope refers to this fixture's store and tree, so the fixture must outlive it.
  VarScope scope() const { return VarScope(store, tree); }
  VarStore store;
  std::vector<int64_t> tree{1, 2, 3, 4, 5};
};

void BM_LookupThirdGroup(benchmark::State& state) {
  Fixture f;
  const VarScope scope = f.scope();
  // The name exists only in group 3, the third position of the tree.
  for (auto _ : state) benchmark::DoNotOptimize(scope.get("net.address"));
}
BENCHMARK(BM_LookupThirdGroup);

void BM_ParseUrlTemplate(benchmark::State& state) {
  const Text text("http://{net.address}:{http.port}/status?host={$host}&x={missing}");
  // Measures parsing alone; no scope is involved.
  for (auto _ : state) benchmark::DoNotOptimize(StringWithVars::parse(text));
}
BENCHMARK(BM_ParseUrlTemplate);

void BM_RenderUrlTemplate(benchmark::State& state) {
  Fixture f;
  // "{missing}" is held by no group, so each render also meets a name that does not resolve.
  const StringWithVars t = StringWithVars::parse("http://{net.address}:{http.port}/status?x={missing}");
  // The scope is built inside the loop, so its construction is part of each measured render.
  for (auto _ : state) benchmark::DoNotOptimize(t.render(f.scope()));
}
BENCHMARK(BM_RenderUrlTemplate);

void BM_RenderPlainText(benchmark::State& state) {
  Fixture f;
  // 4000 bytes without braces: the cost of a template that holds no variables.
  const StringWithVars t = StringWithVars::parse(std::string(4000, 'x'));
  for (auto _ : state) benchmark::DoNotOptimize(t.render(f.scope()));
}
BENCHMARK(BM_RenderPlainText);

void BM_RenderArgumentMap(benchmark::State& state) {
  Fixture f;
  // A mix of strings with and without braces, an integer and a list of pairs, so render_value has
  // to walk nested values.
  const Value args = Value::from_pairs(
      {{"url", Value::from_string("http://{net.address}:{http.port}/")},
       {"method", Value::from_string("Get")},
       {"timeout", Value::from_i64(5)},
       {"headers", Value::from_vec({Value::from_pair("Host", Value::from_string("{net.address}")),
                                    Value::from_pair("Accept", Value::from_string("*/*"))})}});
  for (auto _ : state) benchmark::DoNotOptimize(render_value(args, f.scope()));
}
BENCHMARK(BM_RenderArgumentMap);

}  // namespace
}  // namespace va
