// Runs one source kind's run function as the scheduler would (a scope over
// one configuration group, an emitter on a channel) and collects the events
// it emits until the run is booked as done.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "collector/src/events/emitter.hpp"
#include "collector/src/source/source.hpp"
#include "core/src/async/channel.hpp"
#include "core/src/async/runtime.hpp"
#include "core/src/async/timeout.hpp"

namespace va::testing {

struct Outcome {
  std::vector<Event> events;
  bool done = false;
  std::chrono::steady_clock::duration took{};

  const ValueEvent* value() const {
    return events.size() == 1 ? std::get_if<ValueEvent>(&events[0].data()) : nullptr;
  }
  std::optional<std::string> text() const {
    auto* v = value();
    if (!v) return std::nullopt;
    auto str = v->value.as_str();
    if (!str) return std::nullopt;
    return std::string(*str);
  }
  std::optional<std::string> error() const {
    if (events.size() != 1) return std::nullopt;
    if (auto* e = std::get_if<ErrorEvent>(&events[0].data())) return std::string(e->message.view());
    return std::nullopt;
  }
  // The addresses of the network discovery events, sorted; each must be
  // discovered as up.
  std::vector<std::string> discovered() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (auto* d = std::get_if<NetworkDiscoveryEvent>(&e.data())) {
        EXPECT_EQ(d->value.as_bool(), true);
        out.push_back(d->ip_addr.to_string());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

using RunFn = std::function<std::expected<void, SourceError>(const VarScope&, MessageEmitter)>;

inline asio::awaitable<Outcome> run_and_collect(RunFn run, const VarScope* scope, ItemId id) {
  auto [tx, rx] = async::channel<SchedulerMessage>();
  Outcome out;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(*scope, MessageEmitter(id, std::nullopt, tx)));
  for (;;) {
    auto m = co_await async::with_timeout(std::chrono::seconds(60), rx.recv());
    if (!m || !*m) break;
    if (std::holds_alternative<ItemDoneMessage>((*m)->data())) {
      out.done = true;
      break;
    }
    if (auto e = std::move(**m).into_event()) out.events.push_back(std::move(*e));
  }
  out.took = std::chrono::steady_clock::now() - start;
  co_return out;
}

// Runs `fn` with `settings` as the item's only configuration group.
inline Outcome run_kind(async::Runtime& rt, RunFn fn, Object settings = {}, ItemId id = ItemId::item(1)) {
  VarStore store;
  store.add_group(1, std::move(settings));
  std::vector<int64_t> groups{1};
  VarScope scope(store, groups);
  auto out = rt.block_on(run_and_collect(std::move(fn), &scope, id));
  EXPECT_TRUE(out.done);
  return out;
}

inline Object object(std::vector<std::pair<Text, Value>> pairs) {
  return Object::from_pairs(std::move(pairs));
}

}  // namespace va::testing
