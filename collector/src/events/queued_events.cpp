/*
 * Puts a byte price on events and keeps them within a shared budget. queued_event_bytes measures
 * an event, or takes its producer's charge. EventBudget::admit takes those bytes and ties them to
 * the event through a BudgetHold, which gives them back when the event's last copy goes.
 * BoundedEventSender sends what admit lets in, and counts and logs what it refuses. Byte sums
 * saturate at SIZE_MAX instead of wrapping.
 */
#include "collector/src/events/queued_events.hpp"

#include <limits>
#include <utility>
#include <vector>

#include "core/src/log/log.hpp"

namespace va {
namespace {

constexpr std::string_view kTarget = "scheduler";
constexpr std::size_t kMaxMeasuredSteps = std::size_t{1} << 24;
constexpr std::size_t kSaturated = std::numeric_limits<std::size_t>::max();

// An allocation of `n` bytes as the allocator hands it out.
constexpr std::size_t block(std::size_t n) {
  // Rounds up to a multiple of 16: block(1) and block(16) are 16, block(17) is 32, and block(0) is
  // 0.
  return (n + 15) / 16 * 16;
}

// A text's one allocation: its header (count and size), the bytes and a NUL.
std::size_t text_bytes(std::size_t size) {
  // An empty text counts nothing. On a 64-bit build a 5-byte text counts block(16 + 5 + 1) = 32.
  return size == 0 ? 0 : block(2 * sizeof(std::size_t) + size + 1);
}

// Goes by capacity, not size, since capacity is what is allocated. A capacity of 30 counts
// block(31) = 32; a capacity of 15 or less counts 0.
std::size_t string_bytes(const std::string& s) {
  // The short-string room holds up to 15 bytes without an allocation.
  return s.capacity() > 15 ? block(s.capacity() + 1) : 0;
}

// Adds what values hold beyond their own slot (which their container or the
// event counts), with a bound on the steps: values share their parts, and a
// value built of many references to one part would otherwise be walked once
// per reference.
class Measure {
 public:
  // Texts at once; containers are walked in finish() (most events hold no
  // container, and measuring them allocates nothing).
  void value(const Value& v) {
    if (const Text* t = v.as_text()) {
      text(t->size());
    } else if (const Text* b = v.as_bytes_text()) {
      text(b->size());
    } else if (v.as_array() != nullptr || v.as_object() != nullptr) {
      stack_.push_back(&v);
    }
  }
  void text(std::size_t size) { add(text_bytes(size)); }
  // Saturating add: a total of SIZE_MAX - 10 plus 20 gives SIZE_MAX rather than wrapping around to
  // 9.
  void add(std::size_t n) { total_ = n > kSaturated - total_ ? kSaturated : total_ + n; }

  std::size_t finish() {
    while (!stack_.empty()) {
      // Each pop counts as a step, scalars included. A shared part is measured again for every
      // reference to it, so this bound is what stops the walk.
      if (++steps_ > kMaxMeasuredSteps) return kSaturated;
      const Value* v = stack_.back();
      stack_.pop_back();
      if (const Text* t = v->as_text()) {
        text(t->size());
      } else if (const Text* b = v->as_bytes_text()) {
        text(b->size());
      } else if (const Array* a = v->as_array()) {
        // An empty array counts nothing beyond its slot, which its parent has already counted.
        if (a->empty()) continue;
        // The shared representation: count, flag and the vector's header.
        add(block(2 * sizeof(std::size_t) + sizeof(Array)) + block(a->capacity() * sizeof(Value)));
        for (const Value& e : *a) stack_.push_back(&e);
      } else if (const Object* o = v->as_object()) {
        object(*o);
      }
    }
    return total_;
  }

  void object(const Object& o) {
    if (o.empty()) return;
    // An object's header and its entries count as one allocation. Each key then counts as a text,
    // and each value is pushed for the walk.
    add(block(3 * sizeof(std::size_t) + o.size() * sizeof(ObjectEntry)));
    for (const ObjectEntry& e : o.entries()) {
      text(e.key.size());
      stack_.push_back(&e.value);
    }
  }

  void metadata(const std::optional<EventMetadata>& m) {
    if (!m) return;
    // A node per entry (link, hash, key, value) and the bucket array.
    for (const auto& [key, v] : *m) {
      add(block(2 * sizeof(void*) + sizeof(std::string) + sizeof(Value)) + string_bytes(key));
      value(v);
    }
    add(block(m->bucket_count() * sizeof(void*)));
  }

 private:
  std::vector<const Value*> stack_;
  std::size_t total_ = kQueuedEventOverhead;
  std::size_t steps_ = 0;
};

}  // namespace

std::size_t queued_event_bytes(const Event& event) {
  // A producer's charge already includes the overhead and the contents, so a nonzero charge is
  // returned as it is. An empty charge, or a holder that counts 0, falls through to measuring.
  if (const std::size_t charged = event.charge().bytes(); charged != 0) return charged;
  Measure m;
  std::visit(
      [&m](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        // Every record type with an identifier field counts it. Skip, RepeatPreviousValue and
        // TriggeredOrError events measure as the 512-byte overhead alone, and Expr events add only
        // their identifier to it.
        if constexpr (requires { e.identifier; }) {
          if (e.identifier) m.text(e.identifier->size());
        }
        if constexpr (std::is_same_v<T, ValueEvent>) {
          m.value(e.value);
          m.metadata(e.metadata);
        } else if constexpr (std::is_same_v<T, ItemDiscoveryEvent>) {
          m.value(e.items);
        } else if constexpr (std::is_same_v<T, NetworkDiscoveryEvent>) {
          m.value(e.value);
        } else if constexpr (std::is_same_v<T, LogEvent>) {
          m.add(string_bytes(e.message));
        } else if constexpr (std::is_same_v<T, ErrorEvent>) {
          m.text(e.message.size());
          m.metadata(e.metadata);
        } else if constexpr (std::is_same_v<T, SetSourceArgsEvent>) {
          m.add(block(e.key_path.capacity() * sizeof(std::string)));
          for (const auto& k : e.key_path) m.add(string_bytes(k));
          m.value(e.value);
        } else if constexpr (std::is_same_v<T, ExternalEvent>) {
          m.add(string_bytes(e.id) + string_bytes(e.type));
          if (e.config_tree) m.add(block(e.config_tree->capacity() * sizeof(int64_t)));
          m.object(e.payload);
        }
        // An Expr event shares its (small, parsed once) tree with its source.
      },
      event.data());
  return m.finish();
}

// What an admitted event holds of its budget, given back by its last copy.
struct BudgetHold final : EventCharge::Holder {
  // Keeps a pointer to the budget, so the budget must outlive every event it admitted.
  BudgetHold(EventBudget& b, std::size_t n) : budget(&b), held(n) {}
  ~BudgetHold() override { budget->give_back(held); }
  std::size_t bytes() const override { return held; }
  EventBudget* budget;
  std::size_t held;
};

bool EventBudget::admit(Event& event, std::size_t bytes) {
  if (!event.queued().empty()) return true;
  std::size_t used = used_.load(std::memory_order_relaxed);
  for (;;) {
    // Any event fits an empty budget. Otherwise the test is written as used > limit - bytes so
    // that used + bytes cannot overflow. For example, with limit 64 MiB, used 60 MiB and bytes 5
    // MiB, 60 > 59 and the event is refused.
    if (used != 0 && (bytes > limit() || used > limit() - bytes)) return false;
    // Saturation happens only when nothing is held: used 0 and bytes SIZE_MAX give SIZE_MAX, and
    // every other event is then refused until that one goes.
    const std::size_t next = bytes > kSaturated - used ? kSaturated : used + bytes;
    // When it loses a race, compare_exchange_weak reloads used, and the loop checks the room again
    // against the new value.
    if (used_.compare_exchange_weak(used, next, std::memory_order_relaxed)) break;
  }
  event.set_queued(EventCharge(std::make_unique<BudgetHold>(*this, bytes)));
  return true;
}

void EventBudget::close() {
  std::unique_lock lock(door_mutex_);
  closed_ = true;
  // closed_ is set before the wait, so enter() refuses any new entry. The wait ends when leave()
  // brings the count to zero, and it returns at once if nothing is held.
  door_changed_.wait(lock, [this] { return entries_ == 0; });
}

void EventBudget::open() {
  std::lock_guard lock(door_mutex_);
  closed_ = false;
}

bool EventBudget::is_open() const {
  std::lock_guard lock(door_mutex_);
  return !closed_;
}

bool EventBudget::enter() {
  std::lock_guard lock(door_mutex_);
  if (closed_) return false;
  ++entries_;
  return true;
}

void EventBudget::leave() {
  std::lock_guard lock(door_mutex_);
  if (--entries_ == 0 && closed_) door_changed_.notify_all();
}

EventBudget& queued_events() {
  // Never destroyed: events may still be held as the process ends.
  static EventBudget* const budget = new EventBudget(kQueuedEventsLimit);
  return *budget;
}

// The moved-from sender keeps no pending counts, so its destructor reports nothing twice. The
// total and the closed flag are copied as they are.
BoundedEventSender::BoundedEventSender(BoundedEventSender&& other) noexcept
    : tx_(std::move(other.tx_)),
      budget_(other.budget_),
      report_period_(other.report_period_),
      dropped_(std::exchange(other.dropped_, 0)),
      dropped_bytes_(std::exchange(other.dropped_bytes_, 0)),
      burst_since_(std::exchange(other.burst_since_, std::nullopt)),
      dropped_total_(other.dropped_total_),
      closed_(other.closed_),
      dropped_after_close_(std::exchange(other.dropped_after_close_, 0)) {}

BoundedEventSender& BoundedEventSender::operator=(BoundedEventSender&& other) noexcept {
  if (this != &other) {
    // This sender's own pending counts are reported before they are overwritten; without this they
    // would be lost.
    report();
    report_after_close();
    tx_ = std::move(other.tx_);
    budget_ = other.budget_;
    report_period_ = other.report_period_;
    dropped_ = std::exchange(other.dropped_, 0);
    dropped_bytes_ = std::exchange(other.dropped_bytes_, 0);
    burst_since_ = std::exchange(other.burst_since_, std::nullopt);
    dropped_total_ = other.dropped_total_;
    closed_ = other.closed_;
    dropped_after_close_ = std::exchange(other.dropped_after_close_, 0);
  }
  return *this;
}

BoundedEventSender::~BoundedEventSender() {
  report();
  report_after_close();
}

void BoundedEventSender::report_after_close() {
  if (dropped_after_close_ == 0) return;
  log::warn(kTarget, "{} events emitted after the stop began were dropped", dropped_after_close_);
  dropped_after_close_ = 0;
}

void BoundedEventSender::report() {
  if (dropped_ == 0) return;
  const auto now = std::chrono::steady_clock::now();
  // With no burst begun the time is 0 s. The burst then restarts at now, so each periodic record
  // covers only the time since the last one.
  const auto seconds = std::chrono::duration<double>(now - burst_since_.value_or(now)).count();
  log::warn(
      kTarget,
      "Dropped {} events ({} bytes) in {:.1f} s: the events waiting to be sent were at their limit of {} "
      "bytes",
      dropped_, dropped_bytes_, seconds, budget_->limit());
  dropped_ = 0;
  dropped_bytes_ = 0;
  burst_since_ = now;
}

void BoundedEventSender::end_burst() {
  if (!burst_since_) return;
  report();
  // Clearing burst_since_ makes the next drop log the first-of-burst WARN again.
  burst_since_.reset();
}

void BoundedEventSender::tick() {
  if (!burst_since_) return;
  // When no bytes are held, every waiting event has gone, so the burst ends even if no new event
  // arrives to end it.
  if (budget_->used() == 0) {
    end_burst();
  } else if (std::chrono::steady_clock::now() - *burst_since_ >= report_period_) {
    report();
  }
}

bool BoundedEventSender::send(Event event) {
  // After close nothing is measured or admitted; the drop is only counted for the single WARN at
  // destruction.
  if (closed_) {
    ++dropped_after_close_;
    return false;
  }
  const std::size_t bytes = queued_event_bytes(event);
  if (!budget_->admit(event, bytes)) {
    const auto now = std::chrono::steady_clock::now();
    // Only the first drop of a burst logs a record of its own; later drops are only counted until
    // report().
    if (!burst_since_) {
      const auto origin = event.origin_id();
      log::warn(
          kTarget,
          "Dropped an event of {} ({} bytes): the events waiting to be sent hold {} bytes, the limit is {} "
          "bytes",
          origin ? origin->debug() : std::string("no item"), bytes, budget_->used(), budget_->limit());
      burst_since_ = now;
    }
    ++dropped_;
    ++dropped_total_;
    dropped_bytes_ += bytes;
    if (now - *burst_since_ >= report_period_) report();
    return false;
  }
  // An event that fits ends any burst first, so the burst's count is logged before the event goes
  // on.
  end_burst();
  (void)tx_.send(std::move(event));  // a gone session drops it silently
  return true;
}

}  // namespace va
