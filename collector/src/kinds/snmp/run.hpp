// The Snmp kind's run: the settings are read, one task is started and the
// run returns; the task collects under the "snmp.timeout" deadline (GET of
// one OID or of a list, GETBULK, a table walk folded into rows, or a GET whose
// row index is looked up by a text) and reports once through the emitter.
// Requests go through the sources' process-wide SNMP client.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <vector>

#include "collector/src/kinds/snmp/args.hpp"
#include "collector/src/source/source.hpp"
#include "snmp/src/client/client.hpp"

namespace va {

using SnmpValueResult = std::expected<Value, SnmpSourceError>;

std::expected<void, SourceError> run_snmp(SnmpArgs args, const VarScope& scope, MessageEmitter emitter);

// The body of one run; `deadline` is the run's end, which the client's
// attempts share.
asio::awaitable<SnmpValueResult> collect_snmp(MessageEmitter emitter, SnmpArgs args, SnmpConfig config,
                                              std::chrono::steady_clock::time_point deadline);

// The pieces of the collection, for tests.
using VarBinds = std::vector<snmp::VarBind>;
asio::awaitable<std::expected<VarBinds, SnmpSourceError>> source_snmp_walk(SnmpConfig config, snmp::Oid root,
                                                                           snmp::SnmpOptions options);
// Rows of walked columns: one row per index suffix (the arcs below the
// column's OID), in ascending suffix order, each with "#SNMPINDEX" (the
// index as an Integer for one arc, as dotted text for several) and one key
// per column.
Value fold_table_rows(const std::vector<std::pair<Text, snmp::Oid>>& columns,
                      const std::vector<VarBinds>& walks);

}  // namespace va
