/*
 * Turns the events the demo receives from the agent into console lines, a per-item table and a
 * closing account of what was delivered, cached and lost. DemoLog::record is called once per
 * event: it counts deliveries, keeps each item's latest text and every result timestamp, and
 * tracks the newest live and cached stamps so that a cached line can say when it was made.
 * session_started moves those bounds at each new connection. summary runs find_gaps over each
 * item's stamps and files every gap as lost at the cut or lost elsewhere; table, account_text,
 * account_notes and summary_json present the results.
 */
#include "tools/demo/demo_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/src/expr/expr.hpp"
#include "core/src/value/value.hpp"

namespace va::demo {

namespace {

// Seconds from a to b as a double; negative when b is earlier than a.
double seconds_between(const DateTime& a, const DateTime& b) {
  return std::chrono::duration<double>(b.to_time_point() - a.to_time_point()).count();
}

// The double is converted to the system clock's tick before it is added, and a negative value
// moves the time back.
DateTime plus_seconds(const DateTime& t, double secs) {
  return DateTime::from_time_point(
      t.to_time_point() +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(secs)));
}

// HH:MM:SS of a UTC time.
std::string clock_text(const DateTime& t) {
  // secs_of_day runs from 0 to 86399; for example, 3725 gives "01:02:05".
  uint32_t s = t.secs_of_day();
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

// One line stays one line, and a table cell stays narrow. Blanks at either
// end (a device's output often ends with one) would shift what follows.
std::string shorten(std::string text, std::size_t limit) {
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  // On an all-blank text, find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole text
  // is erased; the next erase then gets npos and removes nothing.
  text.erase(text.find_last_not_of(' ') + 1);
  text.erase(0, text.find_first_not_of(' '));
  if (text.size() <= limit) return text;
  // Three bytes are left for "...", so a limit of 24 keeps at most 21. Stepping back over
  // continuation bytes keeps a multi-byte character whole, so the result can be shorter than the
  // limit.
  std::size_t cut = limit - 3;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // UTF-8 boundary
  return text.substr(0, cut) + "...";
}

// The table's latest value gets what its other columns leave of 120.
constexpr std::size_t kLatestWidth = 64;

// The first byte at or after `from` that starts a UTF-8 character.
std::size_t char_start(std::string_view text, std::size_t from) {
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  // Gives text.size() when no start byte follows.
  return from;
}

// An error's reason comes last: a long one keeps its beginning and its end
// and loses the middle.
std::string shorten_middle(std::string text, std::size_t limit) {
  text = shorten(std::move(text), text.size());
  if (text.size() <= limit) return text;
  // The head takes about a third of the limit: a limit of 64 gives a head of at most 21 bytes, 18
  // of text plus "...".
  const std::string head = shorten(text, limit / 3);  // ends with "..."
  // The tail fills what the head leaves. With 64 and a 21-byte head, that is the last 43 bytes,
  // moved forward to a character start, so the result never exceeds the limit.
  const std::size_t tail = char_start(text, text.size() - (limit - head.size()));
  return head + text.substr(tail);
}

// Error texts lose their middle so the reason at the end stays; every other text loses its end.
// Both are cut to 64 bytes.
std::string latest_cell(const std::string& latest) {
  return latest.starts_with("error: ") ? shorten_middle(latest, kLatestWidth) : shorten(latest, kLatestWidth);
}

// Only value, expression and error events carry the agent's own timestamp; for any other event,
// record falls back to the arrival time.
std::optional<DateTime> result_stamp(const Event& event) {
  if (auto* v = event.get_if<ValueEvent>()) return v->timestamp;
  if (auto* e = event.get_if<ExprEvent>()) return e->timestamp;
  if (auto* e = event.get_if<ErrorEvent>()) return e->timestamp;
  return std::nullopt;
}

// These four kinds count in the table's values column; errors are counted separately.
bool is_value(const Event& event) {
  switch (event.kind()) {
    case Event::Kind::Value:
    case Event::Kind::Expr:
    case Event::Kind::NetworkDiscovery:
    case Event::Kind::ItemDiscovery: return true;
    default: return false;
  }
}

// Quotes text as a JSON string, using Value's own escaping.
std::string json_text(std::string_view text) {
  return Value::from_string(text).to_json();
}

}  // namespace

// Each event alternative gets one text. Any alternative not named here falls to the last branch,
// which prints its type and payload as JSON.
std::string event_text(const Event& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ValueEvent>) {
          return e.value.to_text();
        } else if constexpr (std::is_same_v<T, ExprEvent>) {
          return e.expr ? e.expr->display() : std::string("<no expression>");
        } else if constexpr (std::is_same_v<T, ErrorEvent>) {
          return "error: " + e.message.str();
        } else if constexpr (std::is_same_v<T, NetworkDiscoveryEvent>) {
          return "found " + e.ip_addr.to_string() + ": " + e.value.to_text();
        } else if constexpr (std::is_same_v<T, ItemDiscoveryEvent>) {
          return "discovered " + e.items.to_json();
        } else if constexpr (std::is_same_v<T, LogEvent>) {
          return "log: " + e.message;
        } else if constexpr (std::is_same_v<T, SkipEvent>) {
          return "skipped";
        } else if constexpr (std::is_same_v<T, RepeatPreviousValueEvent>) {
          return "repeat the previous value";
        } else if constexpr (std::is_same_v<T, SetSourceArgsEvent>) {
          std::string path;
          // Joins the key path with dots: {"a","b"} gives "a.b".
          for (const auto& k : e.key_path) path += (path.empty() ? "" : ".") + k;
          return "set argument " + path;
        } else if constexpr (std::is_same_v<T, TriggeredOrErrorEvent>) {
          return fmt::format("triggered: {}, error: {}", e.triggered, e.error);
        } else {
          return "external event " + json_text(e.type) + " " + Value::from_object(e.payload).to_json();
        }
      },
      event.data());
}

// Only value events of three source kinds get a unit or a summary. Every other event, and any
// value of an unexpected shape, falls back to event_text.
std::string latest_text(SourceType kind, const Event& event) {
  const ValueEvent* v = event.get_if<ValueEvent>();
  if (!v) return event_text(event);
  switch (kind) {
    case SourceType::IcmpPingTime:  // the mean round trip in milliseconds
      // For example, 12.34567 gives "12.346 ms".
      if (auto ms = v->value.as_f64()) return fmt::format("{:.3f} ms", *ms);
      break;
    case SourceType::TcpServicePerf:  // seconds, measured to the millisecond
      if (auto secs = v->value.as_f64()) return fmt::format("{:.3f} s", *secs);
      break;
    case SourceType::WebCertificate:
      if (auto text = v->value.as_str()) {
        // The certificate result is JSON text. Each lookup is checked for null, so a missing or
        // mistyped field leads to the fallback instead of a partial line; both result.value and
        // x509.not_after.value must be strings.
        auto doc = Value::deserialize_json(*text);
        const Object* top = doc ? doc->as_object() : nullptr;
        const Value* x509 = top ? top->find("x509") : nullptr;
        const Value* result = top ? top->find("result") : nullptr;
        const Value* not_after = x509 && x509->as_object() ? x509->as_object()->find("not_after") : nullptr;
        const Value* expiry =
            not_after && not_after->as_object() ? not_after->as_object()->find("value") : nullptr;
        const Value* verdict = result && result->as_object() ? result->as_object()->find("value") : nullptr;
        if (expiry && expiry->as_str() && verdict && verdict->as_str())
          return fmt::format("{}, expires {}", *verdict->as_str(), *expiry->as_str());
      }
      break;
    default: break;
  }
  return event_text(event);
}

// The stamps are taken by value, so sorting them leaves the caller's list untouched.
std::vector<Gap> find_gaps(ItemId item, std::vector<DateTime> stamps, uint32_t interval) {
  std::vector<Gap> gaps;
  if (interval == 0 || stamps.size() < 2) return gaps;
  std::sort(stamps.begin(), stamps.end());
  const double step = interval;
  // A step is treated as a gap only when it exceeds 1.5 intervals plus one second: an interval of
  // 10 gives a limit of 16 s.
  const double limit = 1.5 * step + 1.0;
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    const double gap = seconds_between(stamps[i - 1], stamps[i]);
    if (gap <= limit) continue;
    // The missing runs are round(gap / interval) - 1, with a minimum of 1. A 30 s gap at 10 s
    // gives 2; a 17 s gap gives round(1.7) - 1 = 1.
    const auto missing = static_cast<std::size_t>(std::max(1.0, std::round(gap / step) - 1.0));
    // in_flight starts out false here; summary decides it.
    gaps.push_back(Gap{item, stamps[i - 1], stamps[i], missing, false});
  }
  return gaps;
}

DemoLog::DemoLog(std::vector<DemoItem> items, std::chrono::seconds in_flight)
    : items_(std::move(items)), in_flight_(in_flight) {
  // operator[] creates a default entry for each item, so table and summary can use at(), which
  // would throw on a missing id. Items with the same id share one entry.
  for (const auto& item : items_) stats_[item.id.id];
}

// Linear search; the first match wins, and null is returned for an unknown id.
const DemoItem* DemoLog::find(ItemId id) const {
  for (const auto& item : items_) {
    if (item.id.id == id.id) return &item;
  }
  return nullptr;
}

std::string DemoLog::record(const Event& event, DateTime arrived, bool cached) {
  ++delivered_;
  if (cached) ++cached_;
  const auto origin = event.origin_id();
  // An event with no origin, or with an unknown item, still gets a line but changes no item's
  // stats.
  const DemoItem* item = origin ? find(*origin) : nullptr;
  // The line shows what the table shows: times with their unit.
  const std::string text = item ? latest_text(item->kind, event) : event_text(event);
  const auto stamp = result_stamp(event);
  if (item) {
    ItemStats& s = stats_[item->id.id];
    if (is_value(event)) ++s.values;
    if (event.kind() == Event::Kind::Error) ++s.errors;
    if (cached) ++s.cached;
    if (event.kind() != Event::Kind::Log) {
      // A resent event from before the newest one must not replace it.
      const DateTime at = stamp.value_or(arrived);
      // The >= lets a later event with the same stamp replace the earlier one.
      if (!s.latest_at || at >= *s.latest_at) {
        s.latest = text;
        s.latest_at = at;
      }
    }
    // Every stamp is kept, duplicates included, and in any order, since find_gaps sorts them.
    if (stamp) stamps_[item->id.id].push_back(*stamp);
  }
  std::string name = item ? item->name : (origin ? origin->debug() : std::string("(no item)"));
  std::string kind =
      item ? std::string(source_type_name(item->kind)) : std::string(event_kind_name(event.kind()));
  std::string line =
      fmt::format("{}  {:<24} {:<15} {}", clock_text(arrived), shorten(name, 24), kind, shorten(text, 160));
  auto newest = [](std::optional<DateTime>& newest, const DateTime& at) {
    if (!newest || at > *newest) newest = at;
  };
  if (!cached) {
    // newest_live_ becomes the bound that session_started hands to stampless cached events.
    if (stamp) newest(newest_live_, *stamp);
    return line;
  }
  if (stamp) {
    // A cached event's stamp also raises the bound for later stampless cached events in this
    // session.
    newest(newest_cached_in_session_, *stamp);
    return line + fmt::format("   [from the cache, made {}]", clock_text(*stamp));
  }
  // A stampless cached event gets the newest time known: the last live stamp before this session,
  // or a newer cached stamp within it. With neither, only the bare tag is added.
  std::optional<DateTime> after = newest_before_session_;
  if (newest_cached_in_session_) newest(after, *newest_cached_in_session_);
  return line + (after ? fmt::format("   [from the cache, made after {}]", clock_text(*after))
                       : std::string("   [from the cache]"));
}

// Called at each new connection: live results up to now become the bound, and the previous
// session's cached stamps are forgotten.
void DemoLog::session_started(DateTime at) {
  last_session_ = at;
  newest_before_session_ = newest_live_;
  newest_cached_in_session_.reset();
}

std::string DemoLog::table() const {
  // The fixed columns take 56 characters with their spaces; with the latest value's 64, a row fits
  // in 120.
  std::string out =
      fmt::format("{:<24} {:<15} {:>6} {:>6}  {}\n", "item", "kind", "values", "errors", "latest");
  for (const auto& item : items_) {
    const ItemStats& s = stats_.at(item.id.id);
    out += fmt::format("{:<24} {:<15} {:>6} {:>6}  {}\n", shorten(item.name, 24), source_type_name(item.kind),
                       s.values, s.errors, s.latest ? latest_cell(*s.latest) : std::string("-"));
  }
  if (std::ranges::any_of(items_, [](const DemoItem& item) { return item.kind == SourceType::Calculated; }))
    out += "(Calculated: the agent checks the expression and sends it normalised; the server evaluates it)\n";
  return out;
}

Summary DemoLog::summary() const {
  Summary out;
  out.delivered = delivered_;
  out.cached = cached_;
  out.left_in_agent_cache = left_in_agent_cache_;
  // True only when a cut and a return were both seen and no session started after the return.
  out.ended_before_reconnection = cut_ && back_ && (!last_session_ || *last_session_ < *back_);
  for (const auto& item : items_) {
    const ItemStats& stats = stats_.at(item.id.id);
    // An item that fails on purpose is silent when it has no errors; any other item is silent when
    // it has no values.
    if ((item.fails_on_purpose ? stats.errors : stats.values) == 0) out.silent_items.push_back(item.name);
    auto it = stamps_.find(item.id.id);
    if (it == stamps_.end()) continue;
    for (Gap gap : find_gaps(item.id, it->second, item.interval)) {
      // The gap's missing runs would have been made inside it; it is the
      // cut's when the in-flight window, widened by the scheduler's slack,
      // falls between its two results.
      if (cut_) {
        // For example, interval 10 and in_flight 5 s give slack 6 and a window from cut - 11 s to
        // cut + 11 s. The gap must overlap that window and miss at most 1 + 5 / 10 = 1 run
        // (integer division).
        const double slack = 0.5 * item.interval + 1.0;
        const DateTime from = plus_seconds(*cut_, -static_cast<double>(in_flight_.count()) - slack);
        const DateTime to = plus_seconds(*cut_, static_cast<double>(in_flight_.count()) + slack);
        gap.in_flight = gap.after <= to && gap.before >= from &&
                        gap.count <= static_cast<std::size_t>(1 + in_flight_.count() / item.interval);
      }
      (gap.in_flight ? out.lost_in_flight : out.lost) += gap.count;
      out.gaps.push_back(gap);
    }
  }
  return out;
}

std::string account_text(const Summary& s) {
  // An unknown cache count counts as 0 in "produced", and its clause is left out of the text.
  const std::size_t left = s.left_in_agent_cache.value_or(0);
  return fmt::format(
      "== events delivered {}, of them {} from the agent's cache;{} produced {} (by the agent's timestamps); "
      "lost at the cut {}, lost elsewhere {}",
      s.delivered, s.cached,
      s.left_in_agent_cache
          ? fmt::format(" {} still in the agent's cache at the end (sent at its next connection);", left)
          : std::string(),
      s.delivered + left + s.lost_in_flight + s.lost, s.lost_in_flight, s.lost);
}

std::string account_notes(const Summary& s) {
  std::string out;
  if (s.ended_before_reconnection) {
    out += "== the run ended before the agent reconnected after the cut (it retries every 5 s):\n";
    out += "   what it made since the cut is still in its cache, not delivered\n";
  }
  out += "   (produced: what the agent made, counted as delivered + still in its cache + lost.";
  out += " lost: runs missing between\n";
  out += "   two results of an item further apart than its interval allows,";
  out += " by the times the agent put on its results;\n";
  out += "   at the cut: missing within a few seconds of the cut,";
  out += " where events written into the broken link were not yet\n";
  out += "   acknowledged and must have gone to the cache; elsewhere: any other missing run;";
  out += " the demo test counts both as a failure)\n";
  return out;
}

// Builds the JSON by hand: strings pass through json_text, absent times and an absent cache count
// become null, and "{{" is fmt's escape for a literal brace.
std::string DemoLog::summary_json() const {
  const Summary s = summary();
  std::string silent = "[";
  for (std::size_t i = 0; i < s.silent_items.size(); ++i)
    silent += (i ? "," : "") + json_text(s.silent_items[i]);
  silent += "]";
  std::string gaps = "[";
  for (std::size_t i = 0; i < s.gaps.size(); ++i) {
    const Gap& g = s.gaps[i];
    const DemoItem* item = find(g.item);
    gaps +=
        fmt::format("{}{{\"item\":{},\"after\":{},\"before\":{},\"missing\":{},\"in_flight\":{}}}",
                    i ? "," : "", json_text(item ? item->name : g.item.debug()),
                    json_text(g.after.to_rfc3339()), json_text(g.before.to_rfc3339()), g.count, g.in_flight);
  }
  gaps += "]";
  return fmt::format(
      "{{\"items\":{},\"delivered\":{},\"cached\":{},\"lost_in_flight\":{},\"lost\":{},\"silent_items\":{},"
      "\"gaps\":{},\"cut\":{},\"back\":{},\"left_in_agent_cache\":{},\"ok\":{}}}",
      items_.size(), s.delivered, s.cached, s.lost_in_flight, s.lost, silent, gaps,
      cut_ ? json_text(cut_->to_rfc3339()) : "null", back_ ? json_text(back_->to_rfc3339()) : "null",
      s.left_in_agent_cache ? std::to_string(*s.left_in_agent_cache) : "null", s.ok());
}

}  // namespace va::demo
