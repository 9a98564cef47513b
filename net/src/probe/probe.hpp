// What every probe run shares: the one way a kind starts its task, the run's
// deadline with its time-out text, the task that reports a result once, the
// lenient readers of arguments and settings, and lossy UTF-8 decoding of
// device output.
//
// A kind's run reads its settings, starts one task and returns. The task
// fixes its deadline when it starts (now plus the kind's time-out setting),
// runs its body under it and reports exactly once through the emitter's
// `emit_result`:
//
//   spawn_task(report_within(limit_from_seconds(timeout_s), body(...), std::move(emitter)));
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/value/utf8.hpp"
#include "core/src/value/value.hpp"
#include "core/src/vars/args.hpp"
#include "core/src/vars/vars.hpp"

namespace va::net::probe {

// A probe's outcome: the measured value, or the text of its Error event.
using ProbeResult = std::expected<Value, std::string>;

// The Error text of a run whose deadline passed first.
inline constexpr std::string_view kDeadlineElapsed = "timeout\n\tdeadline has elapsed";

// A deadline that cannot be represented lies this far ahead (30 years).
inline constexpr std::chrono::seconds kFarDeadline{946'080'000};

// The time limit of `seconds` whole seconds taken as an unsigned count. A
// negative setting reads as a huge count; a limit the clock cannot hold
// becomes kFarDeadline. 0 expires at the first check.
std::chrono::steady_clock::duration limit_from_seconds(uint64_t seconds);

// Runs `body` until it ends or `limit` passes (through the one time-out
// helper); the time-out becomes kDeadlineElapsed.
asio::awaitable<ProbeResult> run_with_deadline(std::chrono::steady_clock::duration limit,
                                               asio::awaitable<ProbeResult> body);

// Starts a kind's task on a strand of its own (the deadline's two branches
// never run on two threads at once) of the calling thread's runtime, or of
// the background context when the caller runs on none (tests, tools). The
// start is posted: the caller returns before any of the task has run, so a
// task whose first step blocks holds only itself.
void spawn_task(asio::awaitable<void> task);

// The same on a strand of `where`: for a kind whose task runs best beside a
// shared client's own thread.
void spawn_task(const asio::any_io_executor& where, asio::awaitable<void> task);

// The task of a probe: runs `body` under `limit` and reports its result once
// through `emitter.emit_result` (a value becomes an ItemDiscovery event when
// the emitter's item is an item-discovery rule, else a Value event stamped
// now; a failure an Error event with its text). The emitter lives in
// collector/, so this takes anything that reports as it does.
template <typename Emitter>
requires requires(const Emitter& e, ProbeResult r) {
  e.emit_result(std::move(r));
}
asio::awaitable<void> report_within(std::chrono::steady_clock::duration limit,
                                    asio::awaitable<ProbeResult> body, Emitter emitter) {
  auto result = co_await run_with_deadline(limit, std::move(body));
  emitter.emit_result(std::move(result));
}

// --- lenient readers -------------------------------------------------------
// Arguments: the readers of core/src/vars/args.hpp (template_arg, int_arg,
// template_list_arg, enum_arg with its "Bad type for arg <key>" line, ...).
using va::enum_arg;
using va::int_arg;
using va::int_arg_or;
using va::report_bad_arg_type;
using va::template_arg;
using va::template_list_arg;

// Settings: a variable of another kind than expected counts as missing and
// gives the caller's default; integers keep their low bits.
template <std::integral T>
T int_setting(const VarScope& scope, std::string_view name, T fallback) {
  if (auto v = scope.get_integer(name)) return static_cast<T>(static_cast<uint64_t>(*v));
  return fallback;
}
// Whole seconds, as an unsigned count (see limit_from_seconds).
inline uint64_t seconds_setting(const VarScope& scope, std::string_view name, uint64_t fallback) {
  return int_setting<uint64_t>(scope, name, fallback);
}
inline Text text_setting(const VarScope& scope, std::string_view name, std::string_view fallback = {}) {
  if (const Text* t = scope.get_string(name)) return *t;
  return Text(fallback);
}

// --- device output ----------------------------------------------------------
// Bytes decoded as UTF-8, each maximal invalid sequence replaced by U+FFFD.
inline std::string decode_lossy(std::string_view bytes) {
  return utf8_lossy(bytes);
}

}  // namespace va::net::probe
