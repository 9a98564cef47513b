// Handing a completion from a thread outside an io context back to it.
//
// A plain post from such a thread is not safe when the context's owner may
// end it: asio queues the function, unlocks and only then wakes a waiting
// thread of the context, so the function may already have run, and the
// context been destroyed, while the posting thread is still inside asio.
// Every context here gets one gate. A hand-back posts while it holds the
// gate; the context, as it shuts down, closes the gate first, so it waits for
// a post in progress and nothing is posted to it afterwards. A completion
// still pending then is destroyed there and then, while the context's objects
// still exist, as asio does with its own pending operations.
//
//   ForeignCompletion: one completion, registered on the caller's thread,
//     completed (posted) once from any thread.
//   gate_of(ex) / Gate::run_if_open: for code that posts in its own way
//     (a channel's try_send) and only needs the gate held.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace va::async {

class Gate {
 public:
  // Runs `post` (which hands work to the gate's context) unless the context
  // has shut down; answers whether it ran. `post` must not run handlers
  // inline.
  template <typename F>
  bool run_if_open(F&& post) {
    std::shared_lock lock(mutex_);
    if (!open_) return false;
    std::forward<F>(post)();
    return true;
  }

 private:
  friend class ForeignCompletion;
  friend class GateService;
  struct Entry {
    asio::any_io_executor ex;  // counts as outstanding work of the context
    std::move_only_function<void()> fn;
  };

  // Shared while posting, so that posts do not wait on each other;
  // exclusive to change the registry or to close.
  std::shared_mutex mutex_;
  bool open_ = true;
  std::uint64_t next_ = 0;
  std::unordered_map<std::uint64_t, Entry> pending_;
};

// The gate of the context behind `ex`; call it where that context is alive
// (on the caller's side, before the work goes elsewhere).
std::shared_ptr<Gate> gate_of(const asio::any_io_executor& ex);

class ForeignCompletion {
 public:
  // `fn` runs later on `ex`; until then the context counts it as outstanding
  // work, as it would an operation of its own.
  ForeignCompletion(const asio::any_io_executor& ex, std::move_only_function<void()> fn);
  ~ForeignCompletion();
  ForeignCompletion(const ForeignCompletion&) = delete;
  ForeignCompletion& operator=(const ForeignCompletion&) = delete;

  // From any thread; only the first call counts. Posts `fn` to its context,
  // or does nothing when the context has shut down meanwhile.
  void complete();

 private:
  std::shared_ptr<Gate> gate_;
  std::uint64_t id_;
};

// Lives in the context; its shutdown, which asio runs before the context's
// scheduler goes away, closes the gate.
class GateService : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;

  explicit GateService(asio::execution_context& context)
      : asio::execution_context::service(context), gate(std::make_shared<Gate>()) {}

  void shutdown() override {
    std::unordered_map<std::uint64_t, Gate::Entry> dropped;
    {
      std::lock_guard lock(gate->mutex_);
      gate->open_ = false;
      dropped.swap(gate->pending_);
    }
    // Destroyed outside the lock: a handler's teardown may hand work back
    // too (and then finds the gate closed).
    dropped.clear();
  }

  std::shared_ptr<Gate> gate;
};

inline std::shared_ptr<Gate> gate_of(const asio::any_io_executor& ex) {
  asio::execution_context& context = asio::query(ex, asio::execution::context_as<asio::execution_context&>);
  return asio::use_service<GateService>(context).gate;
}

inline ForeignCompletion::ForeignCompletion(const asio::any_io_executor& ex,
                                            std::move_only_function<void()> fn)
    : gate_(gate_of(ex)) {
  asio::any_io_executor tracked = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  std::lock_guard lock(gate_->mutex_);
  id_ = gate_->next_++;
  if (gate_->open_) gate_->pending_.emplace(id_, Gate::Entry{std::move(tracked), std::move(fn)});
}

inline ForeignCompletion::~ForeignCompletion() {
  std::move_only_function<void()> dropped;
  {
    std::lock_guard lock(gate_->mutex_);
    auto it = gate_->pending_.find(id_);
    if (it == gate_->pending_.end()) return;
    dropped = std::move(it->second.fn);
    // The context's work count is let go while the gate still holds it open.
    gate_->pending_.erase(it);
  }
  // The function is destroyed outside the lock: its teardown may hand work
  // back through the same gate.
}

inline void ForeignCompletion::complete() {
  std::lock_guard lock(gate_->mutex_);
  auto it = gate_->pending_.find(id_);
  if (it == gate_->pending_.end()) return;
  Gate::Entry entry = std::move(it->second);
  gate_->pending_.erase(it);
  // Posted through an untracked copy: the posted function is work of its
  // own, and the tracked copy is let go only after it is queued.
  asio::post(asio::prefer(entry.ex, asio::execution::outstanding_work.untracked), std::move(entry.fn));
}

}  // namespace va::async
