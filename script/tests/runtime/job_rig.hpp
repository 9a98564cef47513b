// Runs script jobs on the process-wide runner and collects what they emit.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collector/src/events/emitter.hpp"
#include "core/src/async/channel.hpp"
#include "script/src/runtime/runner.hpp"

namespace va::script::testing {

using namespace std::chrono_literals;

struct JobRun {
  std::vector<Event> events;
  bool done = false;  // ItemDone arrived (always last)
  std::chrono::milliseconds took{0};

  // The single reported event's text, or "" when it is not an Error.
  std::string error() const {
    for (const auto& e : events) {
      if (const auto* err = e.get_if<ErrorEvent>()) return err->message.str();
    }
    return "";
  }
  const Value* value() const {
    for (const auto& e : events) {
      if (const auto* v = e.get_if<ValueEvent>()) return &v->value;
    }
    return nullptr;
  }
  std::string value_json() const {
    const Value* v = value();
    return v ? v->to_json() : "<no value: " + error() + ">";
  }
  std::size_t count(Event::Kind kind) const {
    std::size_t n = 0;
    for (const auto& e : events) n += e.kind() == kind;
    return n;
  }
};

// A job for `item` whose emitter feeds the returned receiver.
inline std::pair<ScriptJob, async::Receiver<SchedulerMessage>> make_job(std::vector<std::string> scripts,
                                                                        ItemId item = ItemId::item(1)) {
  auto [tx, rx] = async::channel<SchedulerMessage>();
  ScriptJob job{MessageEmitter(item, std::nullopt, std::move(tx))};
  for (auto& s : scripts) job.scripts.emplace_back(std::move(s));
  return {std::move(job), std::move(rx)};
}

// Waits for the run's messages up to ItemDone.
inline JobRun collect(async::Receiver<SchedulerMessage>& rx, std::chrono::steady_clock::time_point start,
                      std::chrono::milliseconds limit = 10s) {
  JobRun run;
  const auto until = start + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto m = rx.try_recv();
    if (!m) {
      if (m.error() == async::Receiver<SchedulerMessage>::TryRecvError::Closed) break;
      std::this_thread::sleep_for(1ms);
      continue;
    }
    if (std::holds_alternative<ItemDoneMessage>(m->data())) {
      run.done = true;
      break;
    }
    if (auto e = std::move(*m).into_event()) run.events.push_back(std::move(*e));
  }
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return run;
}

inline JobRun run_job(ScriptJob job, async::Receiver<SchedulerMessage> rx) {
  const auto start = std::chrono::steady_clock::now();
  ScriptRunner::instance().submit(std::move(job));
  return collect(rx, start);
}

inline JobRun run_scripts_of(std::vector<std::string> scripts, ItemId item = ItemId::item(1)) {
  auto [job, rx] = make_job(std::move(scripts), item);
  return run_job(std::move(job), std::move(rx));
}

inline JobRun run_script(std::string script) {
  return run_scripts_of({std::move(script)});
}

}  // namespace va::script::testing
