// Converting a job's result as the runner does: a 100,000-row table of small
// records, read into a Value on a job state (the job's allocator and
// accounting), in protected mode. items/s is rows per second.
// And `json.decode` of a 5 MiB document of records as a script calls it, in
// a job of the script runner (the document handed in as a global): one
// decode per job (/1), which includes the job's end (a job that held 64 MiB
// or more gives the freed memory back to the system), and five in one job
// (/5), which shows the decoding itself. items/s is rows per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "collector/src/events/emitter.hpp"
#include "core/src/async/channel.hpp"
#include "core/src/lua/state.hpp"
#include "core/src/lua/value_lua.hpp"
#include "script/src/api/host.hpp"
#include "script/src/runtime/runner.hpp"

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

// About 5 MiB: records of a name, two numbers, a flag and a list of tags.
std::string document_of_records(int& rows) {
  std::string text = "[";
  rows = 0;
  while (text.size() < (std::size_t{5} << 20)) {
    const std::string i = std::to_string(++rows);
    if (rows > 1) text += ',';
    text += R"({"name":"interface )" + i + R"(","index":)" + i + R"(,"up":true,"speed":)" + i +
            R"(.5,"tags":["uplink","monitored"]})";
  }
  text += "]";
  return text;
}

void DecodeDocument(benchmark::State& bench) {
  const auto decodes = bench.range(0);
  int rows = 0;
  const Value document = Value::from_string(document_of_records(rows));
  for (auto _ : bench) {
    auto [tx, rx] = async::channel<SchedulerMessage>();
    ScriptJob job{MessageEmitter(ItemId::item(1), std::nullopt, std::move(tx))};
    job.globals = Object().with("doc", document);
    job.scripts.emplace_back("local n for k = 1, " + std::to_string(decodes) +
                             " do n = #json.decode(doc) collectgarbage() end return n");
    ScriptRunner::instance().submit(std::move(job));
    std::optional<Value> value;
    for (bool done = false; !done;) {
      auto m = rx.try_recv();
      if (!m) {
        if (m.error() == async::Receiver<SchedulerMessage>::TryRecvError::Closed) break;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        continue;
      }
      if (std::holds_alternative<ItemDoneMessage>(m->data())) done = true;
      if (auto e = std::move(*m).into_event()) {
        if (const auto* v = e->get_if<ValueEvent>()) value = v->value;
      }
    }
    if (!value || value->as_i64() != rows) {
      bench.SkipWithError("the document did not decode");
      break;
    }
  }
  bench.SetBytesProcessed(bench.iterations() * decodes * static_cast<int64_t>(document.as_str()->size()));
  bench.SetItemsProcessed(bench.iterations() * decodes * rows);
}
// Several jobs each: the first, on a cold heap, alone says little.
BENCHMARK(DecodeDocument)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace va::script
