// The scheduler's statistics.
#include "collector/src/scheduler/scheduler.hpp"

namespace va {

SchedulerStats Scheduler::stats() const {
  SchedulerStats s;
  const ScheduleEntry* longest = nullptr;
  // Only live slots are scanned. With durations 40, absent and 40, the third entry wins, because
  // ties go to the later entry and an absent duration beats only another absent one.
  for (const auto& slot : slots_) {
    if (!slot.live) continue;
    const ScheduleEntry& entry = slot.entry;
    // An absent duration counts below every present one; of equals the last wins.
    if (!longest || entry.last_duration_ms.value_or(0) > longest->last_duration_ms.value_or(0) ||
        (entry.last_duration_ms.value_or(0) == longest->last_duration_ms.value_or(0) &&
         (entry.last_duration_ms.has_value() || !longest->last_duration_ms.has_value()))) {
      longest = &entry;
    }
  }
  if (longest) {
    s.longest_item = longest->item_id;
    s.longest_duration_ms = longest->last_duration_ms.value_or(0);
  }
  s.running = running_;
  s.max_executions = max_executions_;
  // scheduled is the number of ids in the item map; the remaining figures are read from the
  // counters and the variable store as they stand.
  s.scheduled = slot_of_.size();
  s.completed_runs = completed_runs_;
  s.sources = made_sources_;
  s.states = states_;
  s.queued_events = events_tx_.len();
  const auto vs = vars_.stats();
  s.variable_names = vs.names;
  s.config_groups = vs.groups;
  s.variables = vs.variables;
  return s;
}

// The result of sending the reply is discarded.
void Scheduler::on(command::GetStats c) {
  (void)std::move(c.reply).send(stats());
}

}  // namespace va
