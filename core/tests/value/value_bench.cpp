// Costs the scheduler and the script bindings pay per run: copying argument
// maps, digests of argument maps, and JSON both ways.
#include <benchmark/benchmark.h>

#include "core/src/value/value.hpp"

namespace {

using va::Value;

// A typical source argument map: a dozen scalars, a short list, a nested map.
Value argument_map() {
  // Keys key0 to key11 cycle through three kinds by i % 3: key0 is a string, key1 the integer
  // 1000, key2 the float 0.5, and so on.
  std::vector<std::pair<va::Text, Value>> pairs;
  for (int i = 0; i < 12; ++i) {
    pairs.emplace_back("key" + std::to_string(i),
                       i % 3 == 0   ? Value::from_string("value text number " + std::to_string(i))
                       : i % 3 == 1 ? Value::from_i64(i * 1000)
                                    : Value::from_f64(i * 0.25));
  }
  pairs.emplace_back("oids", Value::from_vec({Value::from_string("1.3.6.1.2.1.1.3.0"),
                                              Value::from_string("1.3.6.1.2.1.2.2.1.10.1")}));
  pairs.emplace_back("headers", Value::from_pairs({{"Accept", Value::from_string("application/json")}}));
  return Value::from_pairs(std::move(pairs));
}

// Measures only the copy of the whole map built above, which is made once outside the loop.
void BM_CopyArgumentMap(benchmark::State& state) {
  const Value v = argument_map();
  for (auto _ : state) {
    Value copy = v;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyArgumentMap);

void BM_DigestArgumentMap(benchmark::State& state) {
  const Value v = argument_map();
  for (auto _ : state) benchmark::DoNotOptimize(v.digest());
}
BENCHMARK(BM_DigestArgumentMap);

// Clearing the same string each round keeps its capacity, so the loop times the writing rather
// than the growth of the buffer.
void BM_WriteJson(benchmark::State& state) {
  const Value v = argument_map();
  std::string out;
  for (auto _ : state) {
    out.clear();
    v.write_json(out);
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput uses the length of the last output, which is the same every round since the value
  // never changes.
  state.SetBytesProcessed(int64_t(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteJson);

void BM_ReadJson(benchmark::State& state) {
  // The input is the writer's own output for the same map, so reading and writing are costed on
  // one text.
  const std::string text = argument_map().to_json();
  for (auto _ : state) benchmark::DoNotOptimize(Value::deserialize_json(text));
  state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadJson);

// A float with a fractional part times the display formatting of floats on its own.
void BM_DisplayFloat(benchmark::State& state) {
  const Value v = Value::from_f64(1234.5678);
  std::string out;
  for (auto _ : state) {
    out.clear();
    v.write_display(out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_DisplayFloat);

}  // namespace
