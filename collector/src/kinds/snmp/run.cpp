/*
 * Collects one Snmp item's value. run_snmp reads the settings and spawns a task under the run's
 * time-out. collect_snmp then picks a plain GET, a list of GETs, a bulk GET, a table walk or a
 * dynamic lookup from the request type. Each request gets the sources' client afresh and carries
 * the same deadline in its options. In the dynamic mode a row index is found by walking an index
 * column for a matching text. That index is sent back as the item's state and looked up again when
 * the row no longer matches.
 */
#include "collector/src/kinds/snmp/run.hpp"

#include <array>
#include <map>

#include "core/src/log/log.hpp"
#include "net/src/probe/probe.hpp"

namespace va {

namespace {

constexpr std::string_view kTarget = "source.snmp";

using snmp::Oid;
using Clock = std::chrono::steady_clock;
template <typename T>
using Collected = std::expected<T, SnmpSourceError>;

// A failure to build the client is reported as an I/O request error, so callers see it the same
// way as a failed request.
Collected<snmp::SnmpClient> sources_client() {
  auto client = snmp::source_snmp_client();
  if (!client) return std::unexpected(SnmpSourceError::request(snmp::Error::io(client.error())));
  return *client;
}

// Bulk operations are used only for versions 2 and 3; any other configured number falls back to
// version 1 behaviour.
bool bulk_capable(const SnmpConfig& config) {
  return config.version == 2 || config.version == 3;
}

// One GET through the sources' client.
asio::awaitable<Collected<VarBinds>> snmp_get_one(snmp::SnmpOptions options, std::vector<Oid> oids) {
  auto client = sources_client();
  if (!client) co_return std::unexpected(client.error());
  auto got = co_await client->get(options, oids);
  if (!got) co_return std::unexpected(SnmpSourceError::request(std::move(got.error())));
  co_return std::move(*got);
}

// A reply with no binding, or whose last binding holds a null value, is treated as the OID not
// being there.
asio::awaitable<SnmpValueResult> single_get(snmp::SnmpOptions options, std::string oid_text) {
  auto oid = snmp::parse_oid(oid_text);
  if (!oid) co_return std::unexpected(SnmpSourceError::bad_oid());
  std::vector<Oid> oids(1, std::move(*oid));
  auto got = co_await snmp_get_one(options, std::move(oids));
  if (!got) co_return std::unexpected(got.error());
  if (got->empty() || got->back().value.is_null()) co_return std::unexpected(SnmpSourceError::no_oid());
  co_return std::move(got->back().value);
}

// Each OID is asked in its own GET, in order, and the first failure ends the run. The result is
// keyed by the OID the agent returned, formatted, not by the text that was asked.
asio::awaitable<SnmpValueResult> list_get(snmp::SnmpOptions options, std::vector<std::string> texts) {
  std::vector<std::pair<Text, Value>> pairs;
  for (const auto& text : texts) {
    auto oid = snmp::parse_oid(text);
    if (!oid) co_return std::unexpected(SnmpSourceError::bad_oid());
    std::vector<Oid> oids(1, std::move(*oid));
    auto got = co_await snmp_get_one(options, std::move(oids));
    if (!got) co_return std::unexpected(got.error());
    if (got->empty()) co_return std::unexpected(SnmpSourceError::no_oid());
    pairs.emplace_back(Text(snmp::format_oid(got->back().oid)), std::move(got->back().value));
  }
  co_return Value::from_pairs(std::move(pairs));
}

// Every OID is parsed before any request is sent, so one bad OID sends nothing. The number of OIDs
// and 0 are passed as the request's two counts. Each returned binding becomes a one-pair value
// keyed by its formatted OID, in reply order.
asio::awaitable<SnmpValueResult> bulk_get(snmp::SnmpOptions options, std::vector<std::string> texts) {
  std::vector<Oid> oids;
  for (const auto& text : texts) {
    auto oid = snmp::parse_oid(text);
    if (!oid) co_return std::unexpected(SnmpSourceError::bad_oid());
    oids.push_back(std::move(*oid));
  }
  auto client = sources_client();
  if (!client) co_return std::unexpected(client.error());
  const auto count = static_cast<uint32_t>(oids.size());
  auto got = co_await client->get_bulk(options, oids, count, 0);
  if (!got) co_return std::unexpected(SnmpSourceError::request(std::move(got.error())));
  Array out;
  out.reserve(got->size());
  for (auto& vb : *got) out.push_back(Value::from_pair(Text(snmp::format_oid(vb.oid)), std::move(vb.value)));
  co_return Value::from_vec(std::move(out));
}

// All column OIDs are parsed first. The columns are then walked one after another and the first
// failed walk ends the run; the walks are joined into rows by fold_table_rows.
asio::awaitable<SnmpValueResult> table_walk(SnmpConfig config, snmp::SnmpOptions options,
                                            std::vector<TemplatePair> pairs) {
  std::vector<std::pair<Text, Oid>> columns;
  for (const auto& [name, oid_text] : pairs) {
    auto oid = snmp::parse_oid(oid_text.view());
    if (!oid) co_return std::unexpected(SnmpSourceError::bad_oid());
    columns.emplace_back(Text(name.view()), std::move(*oid));
  }
  std::vector<VarBinds> walks;
  for (const auto& column : columns) {
    auto walked = co_await source_snmp_walk(config, column.second, options);
    if (!walked) co_return std::unexpected(walked.error());
    walks.push_back(std::move(*walked));
  }
  co_return fold_table_rows(columns, walks);
}

// The text a cell is matched by; empty for values without one.
std::string text_form(const Value& value) {
  // A value with no string form, or whose string form is not a text, gives "", which can match an
  // empty match_string.
  if (auto text = value.to_string_value()) {
    if (auto s = text->as_str()) return std::string(*s);
  }
  return {};
}

void remember_index(const MessageEmitter& emitter, uint32_t index) {
  // The index is sent as an Integer, the form SnmpArgs::set_state turns into dynamic_index.
  emitter.emit(SetStateMessage{emitter.item_id(), Value::from_i64(index)});
}

asio::awaitable<Collected<uint32_t>> find_index(SnmpConfig config, snmp::SnmpOptions options,
                                                std::string index_oid, std::string match) {
  log::trace(kTarget, "find_index: walking to find dynamic oid index");
  auto root = snmp::parse_oid(index_oid);
  if (!root) co_return std::unexpected(SnmpSourceError::bad_oid());
  auto walked = co_await source_snmp_walk(config, *root, options);
  if (!walked) co_return std::unexpected(walked.error());
  for (const auto& vb : *walked) {
    if (vb.exception == snmp::VarBindException::None && text_form(vb.value) == match) {
      // The row index is the last arc of the first good binding whose text equals `match`. For
      // example, a match at 1.3.6.1.2.1.2.2.1.2.7 gives 7; an empty OID gives 0.
      co_return vb.oid.empty() ? 0u : vb.oid.back();
    }
  }
  co_return std::unexpected(SnmpSourceError::not_found_for(std::move(match)));
}

// Whether a GET failed because the row is not there (a version 1 agent
// answers noSuchName for a missing instance).
bool row_is_gone(const SnmpSourceError& e) {
  // Only an error-status reply with noSuchName counts. Timeouts and I/O failures stay as request
  // errors.
  const auto& request = e.request_error();
  return request && request->kind() == snmp::Error::Kind::ErrorStatus &&
         request->status() == snmp::kNoSuchName;
}

asio::awaitable<SnmpValueResult> get_dynamic(SnmpConfig config, snmp::SnmpOptions options,
                                             std::string oid_text, std::string index_text, std::string match,
                                             uint32_t index) {
  auto value_oid = snmp::parse_oid(oid_text);
  auto index_oid = snmp::parse_oid(index_text);
  if (!value_oid || !index_oid) co_return std::unexpected(SnmpSourceError::bad_oid());
  // The same index is appended to both OIDs, so the value and its index cell are read from the
  // same row.
  value_oid->push_back(index);
  index_oid->push_back(index);

  VarBinds list;
  if (bulk_capable(config)) {
    std::vector<Oid> both{*value_oid, *index_oid};
    auto got = co_await snmp_get_one(options, std::move(both));
    // In one combined GET, a noSuchName reply is taken as a moved row, so dynamic_get looks the
    // index up again instead of failing.
    if (!got) co_return std::unexpected(row_is_gone(got.error()) ? SnmpSourceError::mismatch() : got.error());
    list = std::move(*got);
  } else {
    // A named array: g++ 12 does not keep a braced list alive across the
    // suspensions of a coroutine.
    const std::array<const Oid*, 2> asked{&*value_oid, &*index_oid};
    for (const Oid* oid : asked) {
      std::vector<Oid> one(1, *oid);
      auto got = co_await snmp_get_one(options, std::move(one));
      if (!got)
        co_return std::unexpected(row_is_gone(got.error()) ? SnmpSourceError::mismatch() : got.error());
      // An empty reply adds nothing; the lookups below then report the missing OID.
      if (!got->empty()) list.push_back(std::move(got->back()));
    }
  }
  if (log::enabled(log::Level::Trace, kTarget)) {
    log::trace(kTarget, "get_dynamic result: {}", snmp::varbinds_debug(list));
  }
  auto find = [&list](const Oid& oid) -> const snmp::VarBind* {
    for (const auto& vb : list) {
      if (vb.oid == oid) return &vb;
    }
    return nullptr;
  };
  const snmp::VarBind* value = find(*value_oid);
  // The value is checked before the index cell, so a reply lacking both reports no_oid.
  if (!value) co_return std::unexpected(SnmpSourceError::no_oid());
  const snmp::VarBind* cell = find(*index_oid);
  if (!cell) co_return std::unexpected(SnmpSourceError::no_index_oid());
  // A row that is gone (noSuchInstance) counts as a row that moved.
  if (cell->exception != snmp::VarBindException::None || text_form(cell->value) != match) {
    log::trace(kTarget, "get_dynamic: dynamic oid mismatch");
    co_return std::unexpected(SnmpSourceError::mismatch());
  }
  log::trace(kTarget, "get_dynamic: returning value {}", value->value.debug());
  co_return value->value;
}

asio::awaitable<SnmpValueResult> dynamic_get(MessageEmitter emitter, SnmpArgs args, SnmpConfig config,
                                             snmp::SnmpOptions options) {
  if (!args.index_oid || !args.match_string) {
    co_return std::unexpected(SnmpSourceError::missing_dynamic_arguments());
  }
  const std::string oid(args.oid.view());
  const std::string index_oid(args.index_oid->view());
  const std::string match(args.match_string->view());

  // A remembered index skips the walk. Otherwise the index is found once and remembered before the
  // first GET.
  uint32_t index = 0;
  if (args.dynamic_index) {
    index = static_cast<uint32_t>(*args.dynamic_index);
  } else {
    log::trace(kTarget, "no dynamic oid index, calling lookup");
    auto found = co_await find_index(config, options, index_oid, match);
    if (!found) co_return std::unexpected(found.error());
    index = *found;
    log::trace(kTarget, "got dynamic oid index: {}", index);
    remember_index(emitter, index);
  }
  // There are at most three GETs. Each mismatch triggers a fresh walk and a newly remembered
  // index. A fourth pass returns not_found, so a row that keeps moving ends as "Failed to find
  // dynamic OID". Any error other than a mismatch ends the loop at once.
  for (int attempt = 0;; ++attempt) {
    if (attempt == 3) co_return std::unexpected(SnmpSourceError::not_found());
    log::trace(kTarget, "performing dynamic oid get with index {}", index);
    auto value = co_await get_dynamic(config, options, oid, index_oid, match, index);
    if (value) co_return std::move(*value);
    if (value.error().kind() != SnmpSourceError::Kind::DynamicIndexMismatch)
      co_return std::unexpected(value.error());
    log::trace(kTarget, "dynamic index mismatch, calling find_index");
    auto found = co_await find_index(config, options, index_oid, match);
    if (!found) co_return std::unexpected(found.error());
    index = *found;
    log::trace(kTarget, "new dynamic oid index found: {}", index);
    remember_index(emitter, index);
  }
}

// An absent list gives an empty vector; the caller's request is then made with no OIDs.
std::vector<std::string> texts_of(const std::optional<std::vector<StringWithVars>>& templates) {
  std::vector<std::string> out;
  if (templates) {
    for (const auto& t : *templates) out.emplace_back(t.view());
  }
  return out;
}

// Under the run's time-out `limit`; the requests are bounded by the same
// deadline, fixed as the run starts.
asio::awaitable<net::probe::ProbeResult> task_body(MessageEmitter emitter, SnmpArgs args, SnmpConfig config,
                                                   Clock::duration limit) {
  // The deadline is fixed when the body first runs, and every request of the run shares it through
  // the options.
  const auto deadline = Clock::now() + limit;
  auto result = co_await collect_snmp(std::move(emitter), std::move(args), std::move(config), deadline);
  // The error becomes its display text, the form the probe result carries.
  if (!result) co_return std::unexpected(result.error().display());
  co_return std::move(*result);
}

}  // namespace

asio::awaitable<std::expected<VarBinds, SnmpSourceError>> source_snmp_walk(SnmpConfig config, Oid root,
                                                                           snmp::SnmpOptions options) {
  auto client = sources_client();
  if (!client) co_return std::unexpected(client.error());
  // (co_await inside ?: is miscompiled by g++ 12.)
  snmp::Result<VarBinds> walked;
  if (bulk_capable(config)) {
    walked = co_await client->bulk_walk(options, root);
  } else {
    walked = co_await client->walk(options, root);
  }
  if (!walked) co_return std::unexpected(SnmpSourceError::request(std::move(walked.error())));
  co_return std::move(*walked);
}

Value fold_table_rows(const std::vector<std::pair<Text, Oid>>& columns, const std::vector<VarBinds>& walks) {
  // Keyed by the whole index suffix: the rows of a table indexed by several
  // arcs (an address, a pair of numbers) stay apart.
  std::map<Oid, std::vector<std::pair<Text, Value>>> rows;
  // Columns and walks are paired by position; the shorter list bounds the loop.
  for (std::size_t i = 0; i < columns.size() && i < walks.size(); ++i) {
    const Oid& root = columns[i].second;
    for (const auto& vb : walks[i]) {
      // The column's root is cut off to give the row key. If a returned OID is shorter than its
      // root, the key is empty.
      const std::size_t skip = std::min(root.size(), vb.oid.size());
      Oid suffix(vb.oid.begin() + static_cast<std::ptrdiff_t>(skip), vb.oid.end());
      auto [row, created] = rows.try_emplace(std::move(suffix));
      if (created) {
        const Oid& key = row->first;
        row->second.emplace_back(Text("#SNMPINDEX"), key.size() == 1
                                                         ? Value::from_i64(key[0])
                                                         : Value::from_string(snmp::format_oid(key)));
      }
      // Cells are appended in column order. A row missing from one column's walk simply lacks that
      // column.
      row->second.emplace_back(columns[i].first, vb.value);
    }
  }
  Array out;
  out.reserve(rows.size());
  // The rows come out in the map's key order, not in the order the agent returned them.
  for (auto& [suffix, entries] : rows) out.push_back(Value::from_pairs(std::move(entries)));
  return Value::from_vec(std::move(out));
}

asio::awaitable<SnmpValueResult> collect_snmp(MessageEmitter emitter, SnmpArgs args, SnmpConfig config,
                                              Clock::time_point deadline) {
  snmp::SnmpOptions options = snmp_options(config);
  options.deadline = deadline;
  switch (args.request_type) {
    case SnmpRequestType::Get:
      // Without an "oids" list, the single "oid" text is read.
      if (!args.oids) co_return co_await single_get(options, std::string(args.oid.view()));
      co_return co_await list_get(options, texts_of(args.oids));
    case SnmpRequestType::GetBulk:
      // Version 1 cannot bulk-get, so its OIDs are asked one GET at a time instead.
      if (bulk_capable(config)) co_return co_await bulk_get(options, texts_of(args.oids));
      co_return co_await list_get(options, texts_of(args.oids));
    case SnmpRequestType::GetDynamic:
      co_return co_await dynamic_get(std::move(emitter), std::move(args), std::move(config), options);
    case SnmpRequestType::Walk:
      // A walk with no columns yields an empty array without sending any request.
      if (!args.walk_oids) co_return Value::from_vec({});
      co_return co_await table_walk(std::move(config), options, std::move(*args.walk_oids));
  }
  // Reached only for a request type outside the enumerators.
  co_return std::unexpected(SnmpSourceError::bad_oid());
}

std::expected<void, SourceError> run_snmp(SnmpArgs args, const VarScope& scope, MessageEmitter emitter) {
  auto config = read_snmp_config(scope);
  // Failing settings end the run synchronously, before any task is spawned.
  if (!config) return std::unexpected(SourceError::config(std::move(config.error())));
  if (log::enabled(log::Level::Trace, kTarget)) {
    log::trace(kTarget, "SNMP running with config: {}", snmp_config_debug(*config));
  }
  if (args.discover_ip_ranges) {
    // What an SNMP discovery over address ranges would report is not
    // settled: such a run only ends.
    emitter.release();
    return {};
  }
  // The same limit sets the body's deadline and the time report_within allows. The requests and
  // the run's report therefore end together.
  const auto limit = net::probe::limit_from_seconds(config->timeout);
  // The body's copy of the emitter is made before the report takes it.
  auto body = task_body(emitter, std::move(args), std::move(*config), limit);
  // The task runs on its own; run_snmp returns success as soon as it is spawned, and the result or
  // error is reported through the emitter.
  net::probe::spawn_task(net::probe::report_within(limit, std::move(body), std::move(emitter)));
  return {};
}

}  // namespace va
