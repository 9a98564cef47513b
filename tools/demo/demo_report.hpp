// What the demo server makes of the events it receives: one readable line per
// event (values in the system's own text forms: canonical expression text,
// JSON for maps and lists), a table of the latest value per item, and the
// account of a link cut: which events arrived from the agent's cache, and
// whether a run went missing, at the moment the link broke or elsewhere.
//
// Missing runs are found from the agents' own timestamps: the scheduler
// starts an item every `interval` seconds (give or take its one-second
// tick), so two consecutive results of one item much further apart than
// that mean runs whose events never arrived.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "collector/src/events/event.hpp"
#include "collector/src/source/source_type.hpp"
#include "core/src/value/datetime.hpp"

namespace va::demo {

struct DemoItem {
  ItemId id;
  std::string name;
  SourceType kind = SourceType::AgentPing;
  uint32_t interval = 5;  // seconds
  // Scheduled to fail, so that the demo shows what an error looks like: its
  // errors are what it is expected to give.
  bool fails_on_purpose = false;
};

// The text of an event's content: a value, an expression, "error: ...".
std::string event_text(const Event& event);

// The same, as the table shows it for an item of `kind`: times rounded and
// with their unit, a certificate as its result and expiry.
std::string latest_text(SourceType kind, const Event& event);

// Missing runs of one item: `count` runs between two results at `after` and
// `before`.
struct Gap {
  ItemId item;
  DateTime after;
  DateTime before;
  std::size_t count = 0;
  bool in_flight = false;  // the gap covers the moment the link was cut
};

// The runs missing between consecutive result timestamps of an item run
// every `interval` seconds. The scheduler's tick and the runs' own length
// move a result by up to about a second and half an interval; more than
// one and a half intervals plus a second between two results is a gap.
std::vector<Gap> find_gaps(ItemId item, std::vector<DateTime> stamps, uint32_t interval);

struct ItemStats {
  std::size_t values = 0;  // values, expressions, discoveries
  std::size_t errors = 0;
  std::size_t cached = 0;
  std::optional<std::string> latest;
  std::optional<DateTime> latest_at;
};

struct Summary {
  std::size_t delivered = 0;       // events received
  std::size_t cached = 0;          // of them, resent from the agent's cache
  std::size_t lost_in_flight = 0;  // missing within the window around the cut
  std::size_t lost = 0;            // missing outside it
  // Events the agent still held in its cache file when it stopped: made, not
  // yet sent (unknown when the file was not looked at).
  std::optional<std::size_t> left_in_agent_cache;
  std::vector<Gap> gaps;
  // Scheduled, never a value (or, for an item that fails on purpose, never
  // an error).
  std::vector<std::string> silent_items;
  // The link was cut and came back, but no session started after that: the
  // run ended before the agent reconnected.
  bool ended_before_reconnection = false;
  // Any run missing is a fault, at the cut too: the agent keeps what it
  // wrote until the server's transport has it, and caches the rest.
  bool ok() const { return lost == 0 && lost_in_flight == 0 && silent_items.empty(); }
};

// The account in one line: delivered (and of them from the cache), left in
// the agent's cache, produced, lost.
std::string account_text(const Summary& summary);

// What the account's words mean, and, when the run ended before the agent
// reconnected after the cut, a line that says so: lines to print after it.
std::string account_notes(const Summary& summary);

class DemoLog {
 public:
  // `in_flight` is how long around the cut a missing run counts as "at the
  // cut" (written before the cut but not yet through the relay, or after it
  // while the agent has not noticed yet): still a loss, told apart so that
  // the account says where the agent lost it.
  explicit DemoLog(std::vector<DemoItem> items, std::chrono::seconds in_flight = std::chrono::seconds(3));

  // Records one event; `cached` when it came from the agent's cache (before
  // the session's announce). Gives the line to print; a cached one says when
  // its result was made, or, for a result without a time of its own (a
  // discovery's), after which time.
  std::string record(const Event& event, DateTime arrived, bool cached);
  void link_cut(DateTime at) { cut_ = at; }
  void link_back(DateTime at) { back_ = at; }
  // A session of the agent began (its first packet arrived).
  void session_started(DateTime at);
  void left_in_agent_cache(std::size_t count) { left_in_agent_cache_ = count; }

  // A compact table: item, kind, values, errors, latest value; at most 120
  // columns wide.
  std::string table() const;
  Summary summary() const;
  // The summary as one JSON object, for scripts.
  std::string summary_json() const;
  const std::vector<DemoItem>& items() const { return items_; }
  std::size_t delivered() const { return delivered_; }

 private:
  const DemoItem* find(ItemId id) const;

  std::vector<DemoItem> items_;
  std::chrono::seconds in_flight_;
  std::map<int64_t, ItemStats> stats_;               // by item id
  std::map<int64_t, std::vector<DateTime>> stamps_;  // result timestamps by item id
  std::size_t delivered_ = 0;
  std::size_t cached_ = 0;
  std::optional<DateTime> cut_;
  std::optional<DateTime> back_;
  std::optional<DateTime> last_session_;
  std::optional<std::size_t> left_in_agent_cache_;
  // A discovery result carries no time of its own. The agent sends its cache
  // oldest first, after everything of the sessions before, so such a result
  // was made after every result time seen before it: the newest one
  // delivered in an earlier session, and the newest resent so far in this
  // session's cache.
  std::optional<DateTime> newest_live_;
  std::optional<DateTime> newest_before_session_;
  std::optional<DateTime> newest_cached_in_session_;
};

}  // namespace va::demo
