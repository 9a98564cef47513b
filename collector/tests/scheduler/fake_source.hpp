// A source kind for scheduler tests, installed in the factory in place of an
// unimplemented kind. Its runs are recorded, and each run's emitter is held
// until the test releases it, so a test decides when a run ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collector/src/kinds/register.hpp"
#include "collector/src/source/source.hpp"
#include "core/src/vars/args.hpp"
#include "core/src/vars/string_with_vars.hpp"

namespace va::testing {

inline constexpr SourceType kFakeType = SourceType::Docker;

struct FakeRun {
  ItemId item_id;
  std::string text;              // the "text" argument as the run saw it
  std::optional<int64_t> state;  // the state handed to the run
  std::optional<bool> trace;     // "system.enable_trace" as the run saw it
  std::chrono::steady_clock::time_point at;
};

class FakeController {
 public:
  void record(FakeRun run, MessageEmitter emitter, bool hold) {
    std::lock_guard lock(mutex_);
    ++total_runs_;
    if (keep_runs) runs_.push_back(std::move(run));
    if (hold) held_.emplace(next_++, std::move(emitter));
    changed_.notify_all();
  }
  // Long runs turn this off so that the record itself does not grow.
  std::atomic<bool> keep_runs = true;
  uint64_t total_runs() const {
    std::lock_guard lock(mutex_);
    return total_runs_;
  }
  std::vector<FakeRun> runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  std::size_t run_count(ItemId id) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : runs_) n += r.item_id == id;
    return n;
  }
  std::size_t held() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  // Waits until `pred(runs)` holds; false after the timeout. The default is
  // generous for a loaded machine yet well below the 10 s scheduler tick that
  // shows a first run not taken at once.
  template <typename Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(6000)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(runs_); });
  }
  bool wait_runs(std::size_t n) {
    return wait_for([n](const std::vector<FakeRun>& r) { return r.size() >= n; });
  }
  // Ends the held runs of `id` (all held runs when absent).
  void release(std::optional<ItemId> id = std::nullopt) {
    std::vector<MessageEmitter> ending;
    {
      std::lock_guard lock(mutex_);
      for (auto it = held_.begin(); it != held_.end();) {
        if (!id || it->second.item_id() == *id) {
          ending.push_back(std::move(it->second));
          it = held_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Released outside the lock: the last release sends ItemDone.
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<FakeRun> runs_;
  std::map<uint64_t, MessageEmitter> held_;
  uint64_t next_ = 0;
  uint64_t total_runs_ = 0;
};

// Arguments: "text" (template), "fail" (Boolean: the run fails with an
// interface error naming the text), "hold" (Boolean, default true),
// "emit" (Integer: a Value event and a state of that number).
class FakeSource final : public SourceRecord {
 public:
  FakeSource(std::shared_ptr<FakeController> controller, StringWithVars text, bool fail, bool hold,
             std::optional<int64_t> emit, std::optional<int64_t> state = std::nullopt)
      : controller_(std::move(controller)),
        text_(std::move(text)),
        fail_(fail),
        hold_(hold),
        emit_(emit),
        state_(state) {}

  static SourceFactory::Reader reader(std::shared_ptr<FakeController> controller) {
    return [controller](Object args) -> std::expected<SourceRecordPtr, FieldError> {
      if (args.find("missing")) return std::unexpected(FieldError::missing_field("missing"));
      return std::make_shared<const FakeSource>(
          controller, template_arg_or_empty(args, "text"), bool_arg(args, "fail").value_or(false),
          bool_arg(args, "hold").value_or(true), int_arg<int64_t>(args, "emit"));
    };
  }

  SourceRecordPtr render(const VarScope& scope) const override {
    return std::make_shared<const FakeSource>(controller_, text_.render(scope), fail_, hold_, emit_, state_);
  }
  SourceRecordPtr with_state(const Value& state) const override {
    return std::make_shared<const FakeSource>(controller_, text_, fail_, hold_, emit_, state.as_i64());
  }
  std::expected<void, SourceError> run(const VarScope& scope, MessageEmitter emitter) const override {
    if (emit_) {
      emitter.emit_value(Value::from_i64(*emit_));
      emitter.emit(SetStateMessage{emitter.item_id(), Value::from_i64(*emit_)});
    }
    controller_->record(FakeRun{emitter.item_id(), std::string(text_.view()), state_,
                                scope.get_boolean("system.enable_trace"), std::chrono::steady_clock::now()},
                        emitter, hold_ && !fail_);
    if (fail_) return std::unexpected(SourceError::network_interface_not_found(std::string(text_.view())));
    return {};
  }

 private:
  std::shared_ptr<FakeController> controller_;
  StringWithVars text_;
  bool fail_;
  bool hold_;
  std::optional<int64_t> emit_;
  std::optional<int64_t> state_;
};

// A factory table holding the fake kind beside this module's kinds, and the
// fake's controller.
class FakeKind {
 public:
  FakeKind() : controller(std::make_shared<FakeController>()) {
    auto table = std::make_shared<SourceFactory>();
    register_collector_kinds(*table);
    table->set(kFakeType, FakeSource::reader(controller));
    kinds = std::move(table);
  }
  ~FakeKind() { controller->release(); }
  std::shared_ptr<FakeController> controller;
  SourceFactoryPtr kinds;
};

}  // namespace va::testing
