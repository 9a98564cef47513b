// The due-time heap of entries that are not running, and the one path by which an
// entry's next run changes.
#include "collector/src/scheduler/scheduler.hpp"

#include <algorithm>

#include "collector/src/scheduler/internal.hpp"

namespace va {

using namespace scheduler_detail;

// --- The due heap ---------------------------------------------------------------
//
// A heap of four children per node in a vector (half the depth of a binary
// heap, and a node's children share a cache line or two); each slot knows
// its position so that a changed next run moves the one key instead of
// searching for it.

namespace {
constexpr std::size_t kDueArity = 4;
}

void Scheduler::due_place(std::size_t pos, DueKey key) {
  slots_[key.slot()].heap_pos = static_cast<uint32_t>(pos);
  due_[pos] = key;
}

void Scheduler::due_sift_up(std::size_t pos) {
  const DueKey key = due_[pos];
  while (pos > 0) {
    const std::size_t parent = (pos - 1) / kDueArity;
    if (!(key < due_[parent])) break;
    due_place(pos, due_[parent]);
    pos = parent;
  }
  due_place(pos, key);
}

void Scheduler::due_sift_down(std::size_t pos) {
  const DueKey key = due_[pos];
  const std::size_t size = due_.size();
  for (;;) {
    const std::size_t first = kDueArity * pos + 1;
    if (first >= size) break;
    std::size_t least = first;
    const std::size_t end = std::min(first + kDueArity, size);
    for (std::size_t child = first + 1; child < end; ++child) {
      if (due_[child] < due_[least]) least = child;
    }
    if (!(due_[least] < key)) break;
    due_place(pos, due_[least]);
    pos = least;
  }
  due_place(pos, key);
}

void Scheduler::due_push(uint32_t at) {
  const Slot& slot = slots_[at];
  due_.push_back(DueKey::of(slot.entry.next_run, at));
  due_sift_up(due_.size() - 1);
}

void Scheduler::due_remove(uint32_t at) {
  Slot& slot = slots_[at];
  const std::size_t pos = slot.heap_pos;
  if (pos == kNone) return;
  slot.heap_pos = kNone;
  const DueKey last = due_.back();
  due_.pop_back();
  if (pos == due_.size()) return;
  due_place(pos, last);
  if (pos > 0 && last < due_[(pos - 1) / kDueArity]) {
    due_sift_up(pos);
  } else {
    due_sift_down(pos);
  }
}

uint32_t Scheduler::due_pop() {
  const uint32_t at = due_.front().slot();
  due_remove(at);
  return at;
}

void Scheduler::set_next_run(Slot& slot, DateTime next_run) {
  slot.entry.next_run = next_run;
  // A running entry stays out of the heap until its run ends.
  if (slot.running_since) return;
  const uint32_t at = static_cast<uint32_t>(&slot - slots_.data());
  due_remove(at);
  due_push(at);
}

void Scheduler::rebase(Slot& slot) {
  set_next_run(slot, add_seconds(slot.entry.last_run ? *slot.entry.last_run : now(), slot.entry.interval));
}

}  // namespace va
