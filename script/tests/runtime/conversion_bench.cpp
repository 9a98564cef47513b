// Converting a job's result as the runner does: a 100,000-row table of small
// records, read into a Value on a job state (the job's allocator and
// accounting), in protected mode. items/s is rows per second.
#include <benchmark/benchmark.h>

#include <optional>

#include "core/src/lua/state.hpp"
#include "core/src/lua/value_lua.hpp"
#include "script/src/api/host.hpp"

namespace va::script {
namespace {

constexpr int kRows = 100000;

constexpr const char* kBuild = R"(
  local rows = {}
  for i = 1, 100000 do
    rows[i] = {name = "interface " .. i, index = i, up = i % 2 == 0, speed = i * 1.5}
  end
  return rows
)";

void convert_rows(benchmark::State& bench, bool budget) {
  JobContext ctx;
  ctx.memory_limit = std::size_t{1} << 30;
  lua_State* L = lua_newstate(job_alloc, &ctx);
  ctx.main = L;
  luaL_openlibs(L);
  // Counted against the job's memory and time, as the runner's states are.
  if (budget && lua_cpcall(
                    L, [](lua_State* S) { return install_conversion_budget(S), 0; }, nullptr) != 0) {
    bench.SkipWithError("installing the budget failed");
    lua_close(L);
    return;
  }
  if (luaL_loadstring(L, kBuild) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
    bench.SkipWithError("building the table failed");
    lua_close(L);
    return;
  }
  for (auto _ : bench) {
    std::optional<std::expected<Value, lua::LuaError>> read;
    lua_pushvalue(L, -1);
    auto done = lua::protect(L, 1, 0, [&](lua_State* S) {
      read = lua::read_value(S, 1);
      return 0;
    });
    if (!done || !*read) {
      bench.SkipWithError("conversion failed");
      break;
    }
    benchmark::DoNotOptimize(**read);
  }
  bench.SetItemsProcessed(bench.iterations() * kRows);
  lua_close(L);
}
void ConvertRows(benchmark::State& bench) {
  convert_rows(bench, true);
}
// The same without the job's budget: what the counting costs.
void ConvertRowsUncounted(benchmark::State& bench) {
  convert_rows(bench, false);
}
BENCHMARK(ConvertRows)->Unit(benchmark::kMillisecond);
BENCHMARK(ConvertRowsUncounted)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace va::script
