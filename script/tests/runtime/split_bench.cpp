// `string.split` as a script calls it, in a job of the script runner: a
// 50 MiB text of short fields cut at ",", a 50 MiB text of lines cut at
// "\n", and a separator that almost matches everywhere (a 1 MiB text of
// "a" cut at 512 KiB of "a" and a "b"). The text is handed in as a global;
// the time is the split's alone, the processor time the script reads
// around the call (the waiting here takes next to none). One split an
// iteration: take the median of repetitions. bytes/s is text per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "collector/src/events/emitter.hpp"
#include "core/src/async/channel.hpp"
#include "script/src/api/host.hpp"
#include "script/src/runtime/runner.hpp"

namespace va::script {
namespace {

constexpr std::size_t kFiftyMiB = std::size_t{50} << 20;

std::string fields() {
  std::string text;
  for (std::size_t i = 0; text.size() < kFiftyMiB; ++i) {
    const std::string n = std::to_string(i);
    text += n + ",eth" + n + ",up," + n + "00,";
  }
  return text;
}

std::string lines() {
  std::string text;
  for (std::size_t i = 0; text.size() < kFiftyMiB; ++i) {
    const std::string n = std::to_string(i);
    text += "interface eth" + n + " is up, speed 1000 Mbit/s, " + n + " packets in\n";
  }
  return text;
}

// Runs `script` in a job with `text` as the global `text`; its value is the
// seconds the split took.
std::optional<double> run_job(const Value& text, const std::string& script) {
  // The state of the job before, with its millions of pieces, is gone first:
  // its teardown would count in this job's processor time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (script_memory_in_use() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto [tx, rx] = async::channel<SchedulerMessage>();
  ScriptJob job{MessageEmitter(ItemId::item(1), std::nullopt, std::move(tx))};
  job.globals = Object().with("text", text);
  // The pieces of 50 MiB take several times the text.
  job.memory_limit = std::size_t{2} << 30;
  job.memory_total = std::size_t{4} << 30;
  job.timeout = std::chrono::minutes(10);
  job.scripts.emplace_back(script);
  ScriptRunner::instance().submit(std::move(job));
  std::optional<double> took;
  for (bool done = false; !done;) {
    auto m = rx.try_recv();
    if (!m) {
      if (m.error() == async::Receiver<SchedulerMessage>::TryRecvError::Closed) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (std::holds_alternative<ItemDoneMessage>(m->data())) done = true;
    if (auto e = std::move(*m).into_event()) {
      if (const auto* v = e->get_if<ValueEvent>()) took = v->value.as_f64();
    }
  }
  return took;
}

void split(benchmark::State& bench, const std::string& text, const std::string& separator,
           std::size_t pieces) {
  const Value global = Value::from_string(text);
  const std::string script = "local sep = " + separator +
                             " collectgarbage() local t = os.clock() local n = #string.split(text, sep) "
                             "t = os.clock() - t assert(n == " +
                             std::to_string(pieces) + ", n) return t";
  for (auto _ : bench) {
    const auto took = run_job(global, script);
    if (!took) {
      bench.SkipWithError("the split failed");
      break;
    }
    bench.SetIterationTime(*took);
  }
  bench.SetBytesProcessed(bench.iterations() * static_cast<int64_t>(text.size()));
}

std::size_t count_of(const std::string& text, char c) {
  std::size_t n = 0;
  for (char x : text) n += x == c;
  return n;
}

void SplitFieldsAtComma(benchmark::State& bench) {
  static const std::string text = fields();
  split(bench, text, "','", count_of(text, ',') + 1);
}

void SplitLinesAtLineFeed(benchmark::State& bench) {
  static const std::string text = lines();
  split(bench, text, "'\\n'", count_of(text, '\n') + 1);
}

void SplitAtALongSeparator(benchmark::State& bench) {
  static const std::string text(std::size_t{1} << 20, 'a');
  split(bench, text, "('a'):rep(2^19) .. 'b'", 1);
}

BENCHMARK(SplitFieldsAtComma)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(SplitLinesAtLineFeed)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
// Seconds each before the search was linear.
BENCHMARK(SplitAtALongSeparator)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
}  // namespace va::script
