// The room for events waiting to be sent. Every event the scheduler hands to
// the session waits in memory until the session has written it to the
// server's link or to the event cache; on a link slower than the items, or
// while a long resend of the cache takes nothing from the channel, those
// events would grow the agent without end. So they hold their bytes of one
// budget (`EventBudget`, 64 MiB in the agent) from the moment they are let
// in until the last copy of the event goes (written, cached or dropped on
// any path), and what does not fit is not let in:
//
// - an event a script emits (`update_source_args`, `print`) is let in at the
//   call, which fails with the memory error when there is no room, so that
//   an event the script saw accepted is never dropped here;
// - every other event, the value of a script job included, is let in by the
//   scheduler as it forwards it (`BoundedEventSender`); one that does not fit
//   is dropped, and the drops are counted in WARN records (one when a burst
//   of drops begins, one with the count when it ends or every minute while it
//   lasts).
//
// Nothing waits for room, so neither the scheduler nor a script is held up by
// a slow link, and the events let in keep their order. One event always fits
// when no other is held, so that an event larger than the whole budget is
// still sent (or replaced by an Error event when it is too large to send).
//
// At a stop the room closes to the scripts' events before the scheduler's
// last flush (`RoomEntry`): what a script saw accepted is then on the
// scheduler's channel, and so sent or cached, and a later emit is refused.
// While it is closed the script thread starts no job (see `is_open`).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "collector/src/events/event.hpp"
#include "core/src/async/channel.hpp"

namespace va {

// What a waiting event takes beside its contents: the record itself, its
// message on the scheduler's channel and on the session's, and the packet it
// is sent in.
inline constexpr std::size_t kQueuedEventOverhead = 512;
// The agent's room for events waiting to be sent.
inline constexpr std::size_t kQueuedEventsLimit = std::size_t{64} << 20;

// The bytes an event holds while it waits: kQueuedEventOverhead and its
// contents (texts, containers, values, at their allocation sizes). An event
// that carries its producer's charge holds what that charge counts (it
// includes the overhead), so it is not measured twice. A value so large or so
// shared that measuring it would take more than 2^24 steps measures as
// SIZE_MAX.
std::size_t queued_event_bytes(const Event& event);

// A byte budget shared by the events let in; thread-safe.
class EventBudget {
 public:
  explicit EventBudget(std::size_t limit = kQueuedEventsLimit) : limit_(limit) {}
  EventBudget(const EventBudget&) = delete;
  EventBudget& operator=(const EventBudget&) = delete;

  std::size_t limit() const { return limit_.load(std::memory_order_relaxed); }
  void set_limit(std::size_t limit) { limit_.store(limit, std::memory_order_relaxed); }
  // Bytes held by the events let in and not yet gone.
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }

  // Lets `event` in with `bytes` when they fit (or when nothing is held):
  // the event then holds them until its last copy goes. An event already let
  // in (of this budget or another) is let through as it is. False, with
  // nothing taken, when there is no room.
  bool admit(Event& event, std::size_t bytes);
  bool admit(Event& event) { return admit(event, queued_event_bytes(event)); }

  // The door for the events scripts emit, which are let in at the call: an
  // event the script saw accepted must reach the scheduler's channel before
  // the stop's last flush of it. `close` refuses every later RoomEntry and
  // waits for those held (they hold it for an admit and a channel send,
  // which never wait); `open` lets them in again (a client loop's start).
  void close();
  void open();
  bool is_open() const;

 private:
  friend struct BudgetHold;
  friend class RoomEntry;
  void give_back(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  bool enter();
  void leave();

  std::atomic<std::size_t> limit_;
  std::atomic<std::size_t> used_{0};
  mutable std::mutex door_mutex_;
  std::condition_variable door_changed_;
  bool closed_ = false;
  std::size_t entries_ = 0;
};

// Held by a script's emit from before its event is let in until the event is
// on the scheduler's channel: false when the room is closed, and then the
// emit must not succeed.
class RoomEntry {
 public:
  explicit RoomEntry(EventBudget& budget) : budget_(budget.enter() ? &budget : nullptr) {}
  RoomEntry(const RoomEntry&) = delete;
  RoomEntry& operator=(const RoomEntry&) = delete;
  ~RoomEntry() {
    if (budget_ != nullptr) budget_->leave();
  }
  explicit operator bool() const { return budget_ != nullptr; }

 private:
  EventBudget* budget_;
};

// The agent's budget (kQueuedEventsLimit), shared by the scheduler and the
// scripts. It lives until the process ends.
EventBudget& queued_events();

// The sending end of the event channel with the budget in front of it: what
// fits is sent, the rest is dropped and counted. Used by one task (the
// scheduler's loop).
class BoundedEventSender {
 public:
  static constexpr std::chrono::seconds kReportPeriod{60};

  BoundedEventSender(async::Sender<Event> tx, EventBudget& budget,
                     std::chrono::steady_clock::duration report_period = kReportPeriod)
      : tx_(std::move(tx)), budget_(&budget), report_period_(report_period) {}
  BoundedEventSender(BoundedEventSender&& other) noexcept;
  BoundedEventSender& operator=(BoundedEventSender&& other) noexcept;
  // A burst still going on is reported, and what was dropped once closed.
  ~BoundedEventSender();

  // Lets the event in and sends it. Without room the event is dropped: the
  // first of a burst gives WARN "Dropped an event of {item} ({n} bytes): the
  // events waiting to be sent hold {used} bytes, the limit is {limit} bytes",
  // and the count follows in WARN "Dropped {n} events ({b} bytes) in {s} s:
  // the events waiting to be sent were at their limit of {limit} bytes" once
  // an event fits again or the waiting events have all gone (see tick), at
  // most every report period while the burst lasts, and when the sender
  // goes. False when the event was dropped for want of room, or because the
  // sender is closed (see close). A closed channel drops the event silently
  // (the session is gone), as before.
  bool send(Event event);
  // Called now and then (the scheduler's tick): ends a burst of drops once
  // every waiting event has gone, so that its count is not held back until
  // the next event, and reports a long burst's count every period.
  void tick();
  // The stop has taken the last events it sends or caches: from now on every
  // event is dropped, and they are counted in one WARN "{n} events emitted
  // after the stop began were dropped" when the sender goes.
  void close() { closed_ = true; }
  bool is_closed() const { return closed_; }

  std::size_t len() const { return tx_.len(); }
  // Events dropped for want of room since the sender was made.
  std::size_t dropped() const { return dropped_total_; }

 private:
  void report();
  void report_after_close();
  void end_burst();

  async::Sender<Event> tx_;
  EventBudget* budget_;
  std::chrono::steady_clock::duration report_period_;
  // The drops not yet reported, and since when.
  std::size_t dropped_ = 0;
  std::size_t dropped_bytes_ = 0;
  std::optional<std::chrono::steady_clock::time_point> burst_since_;
  std::size_t dropped_total_ = 0;
  bool closed_ = false;
  std::size_t dropped_after_close_ = 0;
};

}  // namespace va
