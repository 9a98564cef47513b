// The Snmp kind: argument and settings readers, item state, row folding, and
// live runs against a private snmpd compared with the reference tools
// (snmpget, snmpbulkwalk, snmpwalk).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "collector/src/kinds/snmp/run.hpp"
#include "collector/src/source/wired.hpp"
#include "core/src/async/channel.hpp"
#include "core/src/async/runtime.hpp"
#include "core/src/async/timeout.hpp"
#include "core/src/log/log.hpp"
#include "snmp/tests/support/snmpd.hpp"

namespace va {
namespace {

using namespace std::chrono_literals;
using snmp::Oid;

Object obj(std::vector<std::pair<Text, Value>> pairs) {
  return Object::from_pairs(std::move(pairs));
}

Value strings(std::initializer_list<const char*> items) {
  Array a;
  for (const char* s : items) a.push_back(Value::from_string(s));
  return Value::from_vec(std::move(a));
}

// --- readers ------------------------------------------------------------------

TEST(SnmpArgsRead, Fields) {
  // The second walk_oids entry is an integer, not a [name, oid] pair, and index_oid is an integer,
  // not a string. The reader keeps that entry with an empty name and drops index_oid instead of
  // refusing the whole item. The port 65536 + 22 = 65558 is kept as its low 16 bits, 22.
  auto a = SnmpArgs::from_args(
      obj({{"request_type", Value::from_string("Walk")},
           {"walk_oids", Value::from_vec({strings({"descr", "1.3.6.1.2.1.2.2.1.2"}), Value::from_i64(1)})},
           {"port", Value::from_i64(65536 + 22)},
           {"community", Value::from_string("x")},
           {"version", Value::from_string("V2c")},
           {"index_oid", Value::from_i64(4)}}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->request_type, SnmpRequestType::Walk);
  ASSERT_EQ(a->walk_oids->size(), 2u);
  EXPECT_EQ((*a->walk_oids)[1].first.view(), "");
  EXPECT_EQ(a->port, 22);
  EXPECT_EQ(a->version, snmp::SnmpVersion::V2c);
  EXPECT_FALSE(a->index_oid);
  EXPECT_FALSE(a->oids);
  EXPECT_FALSE(a->dynamic_index);

  // An empty type means the reader must refuse the item, and error then holds the expected display
  // text.
  struct Case {
    Object args;
    std::optional<SnmpRequestType> type;  // nothing: refused
    const char* error = "";
  };
  // Cases: empty args default to Get. A lowercase "walk" also falls back to Get rather than
  // failing, while a lowercase "v2c" version fails with "Enum parse error". An integer
  // request_type is refused, but an integer version is accepted.
  for (const Case& c :
       {Case{obj({}), SnmpRequestType::Get},
        {obj({{"request_type", Value::from_string("walk")}}), SnmpRequestType::Get},
        {obj({{"request_type", Value::from_string("GetDynamic")}}), SnmpRequestType::GetDynamic},
        {obj({{"request_type", Value::from_i64(3)}}), std::nullopt, "Bad field type"},
        {obj({{"version", Value::from_string("v2c")}}), std::nullopt, "Enum parse error"},
        {obj({{"version", Value::from_i64(2)}}), SnmpRequestType::Get}}) {
    auto r = SnmpArgs::from_args(c.args);
    // Success and expectation must agree before the value or error text is compared. Otherwise
    // dereferencing the wrong side would be meaningless.
    ASSERT_EQ(r.has_value(), c.type.has_value());
    if (r) {
      EXPECT_EQ(r->request_type, *c.type);
    } else {
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

TEST(SnmpArgsRead, StateIsTheRowIndexAndStaysWithTheCopy) {
  SnmpArgs a;
  // 4294967297 is 2^32 + 1, and only its low 32 bits survive as row 1. A string state, even a
  // numeric one, clears the index.
  a.set_state(Value::from_i64(4294967297));
  EXPECT_EQ(a.dynamic_index, 1);
  a.set_state(Value::from_string("7"));
  EXPECT_FALSE(a.dynamic_index);

  // Two items share one source; each run gets its own copy with its own
  // remembered row, and the shared record never changes.
  auto row = wire_kind<SnmpArgs>(&run_snmp);
  // wire_kind turns run_snmp into a factory that parses the item's args into one shared source.
  auto shared = row(obj({{"request_type", Value::from_string("GetDynamic")}}));
  ASSERT_TRUE(shared);
  // with_state returns a new source built on a copy of the args. So item1 and item2 each hold
  // their own index, and the shared source keeps none.
  auto item1 = (*shared)->with_state(Value::from_i64(7));
  auto item2 = (*shared)->with_state(Value::from_i64(9));
  // A reference dynamic_cast throws std::bad_cast if the source is not a WiredSource of SnmpArgs,
  // which fails the test.
  EXPECT_EQ(dynamic_cast<const WiredSource<SnmpArgs>&>(*item1).args().dynamic_index, 7);
  EXPECT_EQ(dynamic_cast<const WiredSource<SnmpArgs>&>(*item2).args().dynamic_index, 9);
  EXPECT_FALSE(dynamic_cast<const WiredSource<SnmpArgs>&>(**shared).args().dynamic_index);
}

TEST(SnmpConfigRead, DefaultsKindsAndMasking) {
  // Group 1 is empty, so its scope shows defaults. Group 2 holds mixed good and ill-typed values.
  // Group 3 holds only a wrongly typed _version.
  VarStore store;
  store.add_group(1, obj({}));
  store.add_group(2, obj({{"snmp.port", Value::from_i64(65697)},
                          {"snmp.community", Value::from_string("s3cret")},
                          {"snmp.version", Value::from_i64(2)},
                          {"snmp._version", Value::from_string("v2c")},
                          {"snmp.max_bulk_items", Value::from_i64(0)},
                          {"snmp.timeout", Value::from_string("9")}}));
  store.add_group(3, obj({{"snmp._version", Value::from_i64(1)}}));
  // Each vector lists the group ids one VarScope reads from.
  std::vector<int64_t> none{1}, some{2}, bad{3};
  auto d = read_snmp_config(VarScope(store, none));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->port, 161);
  EXPECT_EQ(d->timeout, 5u);
  EXPECT_EQ(d->effective_community().view(), "vorlak");
  const auto o = snmp_options(*d);
  // With nothing configured, the options use version 1, 3 retries and a 5-second timeout.
  EXPECT_EQ(o.snmp_version, snmp::SnmpVersion::V1);
  EXPECT_EQ(o.snmp_community.view(), "vorlak");
  EXPECT_EQ(o.snmp_retry_count, 3u);
  EXPECT_EQ(o.snmp_timeout, 5);

  // The port is 65697 - 65536 = 161. The string "9" is not taken as a timeout, so 5 stays. The
  // string "v2c" leaves version_name at V1 without an error. The protocol version in the options
  // follows the numeric snmp.version 2 instead.
  auto s = read_snmp_config(VarScope(store, some));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->port, 161);  // 65697: low 16 bits
  EXPECT_EQ(s->timeout, 5u);
  EXPECT_EQ(s->version_name, snmp::SnmpVersion::V1);
  EXPECT_EQ(snmp_options(*s).snmp_version, snmp::SnmpVersion::V2c);
  // The debug text hides the community but keeps a zero max_bulk_items as Some(0) rather than
  // treating it as absent.
  const std::string debug = snmp_config_debug(*s);
  EXPECT_EQ(debug.find("s3cret"), std::string::npos);
  EXPECT_EQ(
      debug,
      "Config { host: \"\", port: 161, timeout: 5s, community: Some(<hidden>), max_bulk_items: Some(0), "
      "_version: V1, version: 2 }");

  ::testing::internal::CaptureStdout();
  // Besides returning the error, the reader prints the offending key to stdout. The capture checks
  // that exact line.
  auto b = read_snmp_config(VarScope(store, bad));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Bad type for arg snmp._version\n");
  EXPECT_EQ(b.error().display(), "Bad field type");
}

TEST(SnmpRows, KeyedByTheWholeIndexSuffix) {
  const Oid name{1, 3, 6, 1, 2, 1, 4, 20, 1, 2};
  const Oid mask{1, 3, 6, 1, 2, 1, 4, 20, 1, 3};
  // Builds a VarBind whose OID is the column base followed by the row's index arcs.
  auto vb = [](Oid base, std::vector<uint32_t> suffix, int64_t v) {
    base.insert(base.end(), suffix.begin(), suffix.end());
    return snmp::VarBind{base, Value::from_i64(v)};
  };
  // Two addresses ending in the same arc stay two rows.
  auto rows = fold_table_rows({{"ifindex", name}, {"mask", mask}},
                              {{vb(name, {10, 0, 0, 1}, 1), vb(name, {10, 0, 1, 1}, 2)},
                               {vb(mask, {10, 0, 0, 1}, 24), vb(mask, {10, 0, 1, 1}, 16)}});
  EXPECT_EQ(
      rows.to_json(),
      R"([{"#SNMPINDEX":"10.0.0.1","ifindex":1,"mask":24},{"#SNMPINDEX":"10.0.1.1","ifindex":2,"mask":16}])");
  // Single-arc tables: Integer index, ascending, missing cells left out.
  const Oid descr{1, 3, 6, 1, 2, 1, 2, 2, 1, 2};
  // Indexes 10 and 2 come out as 2 then 10: the order is numeric, not textual.
  auto single = fold_table_rows({{"d", descr}}, {{vb(descr, {10}, 1), vb(descr, {2}, 2)}});
  EXPECT_EQ(single.to_json(), R"([{"#SNMPINDEX":2,"d":2},{"#SNMPINDEX":10,"d":1}])");
}

// --- runs -------------------------------------------------------------------------

struct Outcome {
  std::vector<Event> events;
  std::vector<Value> states;
  bool done = false;

  // Gives a value only when the run emitted exactly one event and it is a value. Otherwise it
  // returns null, so the caller's assertion fails and error() explains why.
  const Value* value() const {
    if (events.size() != 1) return nullptr;
    if (auto* v = std::get_if<ValueEvent>(&events[0].data())) return &v->value;
    return nullptr;
  }
  // For a wrong number of events, returns a marker with the count instead of a message, e.g. "<2
  // events>".
  std::string error() const {
    if (events.size() != 1) return "<" + std::to_string(events.size()) + " events>";
    if (auto* e = std::get_if<ErrorEvent>(&events[0].data())) return std::string(e->message.view());
    return "<not an error>";
  }
};

asio::awaitable<Outcome> run_and_collect(SnmpArgs args, const VarScope* scope) {
  auto [tx, rx] = async::channel<SchedulerMessage>();
  Outcome out;
  // run_snmp only starts the work and reports whether it was accepted. Its results arrive on the
  // channel as messages for item 1.
  EXPECT_TRUE(run_snmp(std::move(args), *scope, MessageEmitter(ItemId::item(1), std::nullopt, tx)));
  for (;;) {
    // The outer empty result means 60 s passed with no message. The inner empty one means the
    // channel closed. Both stop collecting with done left false.
    auto m = co_await async::with_timeout(60s, rx.recv());
    if (!m || !*m) break;
    if (std::holds_alternative<ItemDoneMessage>((*m)->data())) {
      out.done = true;
      break;
    }
    if (auto* s = std::get_if<SetStateMessage>(&(*m)->data())) {
      out.states.push_back(s->state);
      continue;
    }
    // Messages that are neither the end, a state nor convertible to an event are dropped.
    if (auto e = std::move(**m).into_event()) out.events.push_back(std::move(*e));
  }
  co_return out;
}

// Holds rows 1, 2 and 7 of a two-column table (text "eth-N", integer N*100) and a table with
// four-arc indexes. It also has scalars at type limits: Counter64 at 2^64-1 and at INT64_MAX, and
// Gauge and Timeticks at 2^32-1.
snmp::testing::TableData base_table() {
  snmp::testing::TableData t;
  for (int i : {1, 2, 7}) {
    t["1.3.6.1.4.1.99999.1.1.2." + std::to_string(i)] = {"string", "eth-" + std::to_string(i)};
    t["1.3.6.1.4.1.99999.1.1.3." + std::to_string(i)] = {"integer", std::to_string(i * 100)};
  }
  t["1.3.6.1.4.1.99999.2.1.2.10.0.0.1"] = {"integer", "1"};
  t["1.3.6.1.4.1.99999.2.1.2.10.0.1.1"] = {"integer", "2"};
  t["1.3.6.1.4.1.99999.2.1.3.10.0.0.1"] = {"string", "lan"};
  t["1.3.6.1.4.1.99999.2.1.3.10.0.1.1"] = {"string", "wan"};
  t["1.3.6.1.4.1.99999.3.1.0"] = {"counter64", "18446744073709551615"};
  t["1.3.6.1.4.1.99999.3.2.0"] = {"objectid", ".0.0"};
  t["1.3.6.1.4.1.99999.3.3.0"] = {"gauge", "4294967295"};
  t["1.3.6.1.4.1.99999.3.4.0"] = {"timeticks", "4294967295"};
  t["1.3.6.1.4.1.99999.3.5.0"] = {"ipaddress", "10.1.2.3"};
  t["1.3.6.1.4.1.99999.3.6.0"] = {"counter64", "9223372036854775807"};
  return t;
}

class SnmpLive : public ::testing::Test {
 protected:
  // Runs once per suite, so every test talks to the same agent.
  static void SetUpTestSuite() {
    // Items that say version 3 speak as the user "user" without keys.
    agent_.start(base_table(), snmp::testing::v3_users_config({{"user"}}));
  }
  static void TearDownTestSuite() { agent_.stop(); }
  void SetUp() override {
    // Tests are skipped, not failed, when the agent could not start. The table is rewritten
    // because tests such as the dynamic-index one change it.
    if (const char* why = agent_.skip_reason()) GTEST_SKIP() << why;
    agent_->write_table(base_table());
  }

  // version is passed as a plain integer; the tests use 0 to 3. The timeout is in seconds, as
  // snmp.timeout.
  Object settings(int version, const char* host = "127.0.0.1", int64_t timeout = 5) {
    return obj({{"net.address", Value::from_string(host)},
                {"snmp.port", Value::from_i64(agent_->port())},
                {"snmp.community", Value::from_string("public")},
                {"snmp.version", Value::from_i64(version)},
                {"snmp.timeout", Value::from_i64(timeout)}});
  }
  // Parses the item, renders it against a one-group scope and optionally sets a remembered row. It
  // then blocks until the run is collected. Every run is expected to finish with its end message.
  Outcome run(Object item, Object vars, std::optional<int64_t> state = std::nullopt) {
    auto args = SnmpArgs::from_args(std::move(item));
    EXPECT_TRUE(args);
    VarStore store;
    store.add_group(1, vars);
    std::vector<int64_t> groups{1};
    VarScope scope(store, groups);
    SnmpArgs rendered = args->render(scope);
    if (state) rendered.set_state(Value::from_i64(*state));
    // The scope is passed by pointer and outlives the run, because block_on returns only after the
    // collection coroutine has finished.
    auto out = rt_.block_on(run_and_collect(std::move(rendered), &scope));
    EXPECT_TRUE(out.done);
    return out;
  }

  static inline snmp::testing::SuiteSnmpd agent_;
  // The sources' client lives on the runtime of its first user: one runtime
  // serves every test of the binary.
  static async::Runtime& runtime() {
    // A function-local static is built on first call and lives until the process exits, so no test
    // tears it down.
    static async::Runtime rt(4);
    return rt;
  }
  async::Runtime& rt_ = runtime();
};

// The reference tool's output as (OID, comparable value) pairs: hex strings
// without blanks, Timeticks as their number, OIDs without the leading dot.
std::vector<std::pair<std::string, std::string>> parse_reference(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Each reference line reads "OID = TYPE: value". A line without " = " continues the previous
    // value.
    const auto eq = line.find(" = ");
    if (eq == std::string::npos) {
      // A continuation of a long Hex-STRING.
      if (!out.empty()) {
        for (char c : line) {
          if (c != ' ') out.back().second.push_back(c);
        }
      }
      continue;
    }
    std::string oid = line.substr(0, eq);
    // Dropping the leading dot matches format_oid, which the walk test compares against.
    if (!oid.empty() && oid[0] == '.') oid.erase(0, 1);
    std::string rest = line.substr(eq + 3);
    const auto colon = rest.find(": ");
    std::string type = colon == std::string::npos ? "" : rest.substr(0, colon);
    std::string value = colon == std::string::npos ? rest : rest.substr(colon + 2);
    // Hex-STRING bytes lose their spaces, e.g. "65 74 68" becomes "hex:657468", matching what
    // comparable() prints for bytes.
    if (type == "Hex-STRING") {
      std::string hex;
      for (char c : value) {
        if (c != ' ') hex.push_back(c);
      }
      value = "hex:" + hex;
    } else if (type == "STRING") {
      // Printable strings are shown as text even with -Ox when short.
      std::string s = value;
      // Only the surrounding quotes are removed. Every byte is then written as two uppercase hex
      // digits, so text and hex output compare alike.
      if (s.size() >= 2 && s.front() == '"') s = s.substr(1, s.size() - 2);
      std::string hex;
      char buf[4];
      for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, "%02X", c);
        hex += buf;
      }
      value = "hex:" + hex;
    } else if (type == "Timeticks") {
      // Timeticks appear as "(12345) 0:02:03.45". The text between the opening parenthesis and ')'
      // gives "12345".
      value = value.substr(1, value.find(')') - 1);
    } else if (type == "OID") {
      if (!value.empty() && value[0] == '.') value.erase(0, 1);
    } else if (rest == "\"\"") {
      value = "hex:";
    } else if (type == "Counter64" && std::stoull(value) > static_cast<unsigned long long>(INT64_MAX)) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.17g", std::stod(value));
      value = buf;
    }
    out.emplace_back(oid, value);
  }
  return out;
}

// Values the machine changes between two walks: the agent's uptime and the
// interfaces' traffic counters (other programs use the loopback meanwhile).
bool moves_between_walks(std::string_view oid) {
  // This is the uptime OID in the system group.
  if (oid == "1.3.6.1.2.1.1.3.0") return true;
  constexpr std::string_view kIfEntry = "1.3.6.1.2.1.2.2.1.";
  if (!oid.starts_with(kIfEntry)) return false;
  // atoi stops at the first dot. For "1.3.6.1.2.1.2.2.1.10.2" the rest "10.2" gives column 10, and
  // for "…1.2.1" it gives 2.
  const int column = std::atoi(std::string(oid.substr(kIfEntry.size())).c_str());
  return column >= 10 && column <= 21;  // ifInOctets .. ifOutQLen
}

std::string comparable(const Value& v) {
  // Bytes are checked first, so a value readable as bytes is always shown as uppercase hex pairs,
  // e.g. "ab" is "hex:6162". Floats use the same %.17g as parse_reference.
  if (auto b = v.as_bytes()) {
    std::string hex = "hex:";
    char buf[4];
    for (unsigned char c : *b) {
      std::snprintf(buf, sizeof buf, "%02X", c);
      hex += buf;
    }
    return hex;
  }
  if (auto f = v.as_f64()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", *f);
    return buf;
  }
  if (auto i = v.as_i64()) return std::to_string(*i);
  if (auto s = v.as_str()) return std::string(*s);
  return v.debug();
}

TEST_F(SnmpLive, GetValuesEqualSnmpget) {
  const std::vector<const char*> oids = {
      "1.3.6.1.2.1.1.1.0",         "1.3.6.1.2.1.1.2.0",         "1.3.6.1.2.1.1.4.0",
      "1.3.6.1.2.1.1.5.0",         "1.3.6.1.2.1.1.6.0",         "1.3.6.1.2.1.1.7.0",
      "1.3.6.1.4.1.99999.1.1.2.7", "1.3.6.1.4.1.99999.1.1.3.2", "1.3.6.1.4.1.99999.3.1.0",
      "1.3.6.1.4.1.99999.3.2.0",   "1.3.6.1.4.1.99999.3.3.0",   "1.3.6.1.4.1.99999.3.4.0",
      "1.3.6.1.4.1.99999.3.5.0",   "1.3.6.1.4.1.99999.3.6.0"};
  Array list;
  // The reference OIDs and values come from one snmpget call. Its output must hold one line per
  // OID, or the comparison below would be off.
  std::string command = agent_->reference("snmpget", "-v2c -c public -On -Oe -Ox", "127.0.0.1");
  for (const char* o : oids) {
    list.push_back(Value::from_string(o));
    command += std::string(" ") + o;
  }
  const auto reference = parse_reference(snmp::testing::run_capture(command));
  ASSERT_EQ(reference.size(), oids.size()) << command;

  for (int version : {1, 2}) {
    // Version 1 cannot carry a Counter64: those are asked in version 2 only.
    Array asked;
    // Version 1 leaves out the two Counter64 OIDs, and their reference pairs are skipped when
    // absent.
    for (const auto& v : list) {
      if (version == 2 ||
          (v.as_str() != "1.3.6.1.4.1.99999.3.1.0" && v.as_str() != "1.3.6.1.4.1.99999.3.6.0")) {
        asked.push_back(v);
      }
    }
    auto out = run(obj({{"oids", Value::from_vec(asked)}}), settings(version));
    ASSERT_NE(out.value(), nullptr) << out.error();
    const Object* got = out.value()->as_object();
    ASSERT_NE(got, nullptr);
    // The result object must have exactly one key per OID asked, so no extra or missing keys pass.
    EXPECT_EQ(got->size(), asked.size());
    for (const auto& [oid, want] : reference) {
      const Value* v = got->find(oid);
      if (version == 1 && !v) continue;
      ASSERT_NE(v, nullptr) << oid;
      EXPECT_EQ(comparable(*v), want) << oid << " version " << version;
    }
  }
  // The values the fixes are about, stated plainly.
  const Outcome v2 = run(obj({{"oids", Value::from_vec(list)}}), settings(2));
  ASSERT_NE(v2.value(), nullptr) << v2.error();
  const Object* got = v2.value()->as_object();
  EXPECT_EQ(got->find("1.3.6.1.4.1.99999.3.1.0")->kind(), Value::Kind::Float);
  EXPECT_EQ(got->find("1.3.6.1.4.1.99999.3.6.0")->as_i64(), INT64_MAX);
  EXPECT_EQ(got->find("1.3.6.1.4.1.99999.3.2.0")->as_str(), "0.0");
}

TEST_F(SnmpLive, SingleGetOverIpv4AndIpv6) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    auto out = run(obj({{"oid", Value::from_string(".1.3.6.1.2.1.1.5.0")}}), settings(2, host));
    ASSERT_NE(out.value(), nullptr) << host << ": " << out.error();
    // Over version 2 the name is read as bytes; over version 3 the same value is text.
    EXPECT_EQ(out.value()->as_bytes(), "fixture-host");
  }
  // A missing instance: the v2c exception value and the v1 error-status both
  // end as errors, never as data.
  EXPECT_EQ(run(obj({{"oid", Value::from_string("1.3.6.1.2.1.1.5.1")}}), settings(2)).error(),
            "No OID in response");
  EXPECT_EQ(run(obj({{"oid", Value::from_string("1.3.6.1.2.1.1.5.1")}}), settings(1)).error(),
            "SNMP request error: SNMP error status: noSuchName (index 1)");
  // A one-arc OID is refused as "Bad OID".
  EXPECT_EQ(run(obj({{"oid", Value::from_string("1")}}), settings(2)).error(), "Bad OID");
}

TEST_F(SnmpLive, Version3ItemsReadAsTheDefaultUser) {
  // Version 3 items use the user configured in SetUpTestSuite.
  auto get = run(obj({{"oid", Value::from_string("1.3.6.1.2.1.1.5.0")}}), settings(3));
  ASSERT_NE(get.value(), nullptr) << get.error();
  EXPECT_EQ(get.value()->as_str(), "fixture-host");  // v3 values are text
}

TEST_F(SnmpLive, WalksEqualTheReferenceTools) {
  // The client is used directly here, so walk and bulk_walk are compared with the reference tools
  // without going through run_snmp.
  auto client = snmp::SnmpClient::create(rt_.executor(), 8);
  ASSERT_TRUE(client);
  for (const char* root : {"1.3.6.1.2.1.1", "1.3.6.1.4.1.99999", "1.3.6.1.2.1.2"}) {
    for (int version : {1, 2}) {
      if (version == 1 && std::string_view(root) == "1.3.6.1.4.1.99999") continue;  // holds Counter64s
      snmp::SnmpOptions o;
      o.address = "127.0.0.1";
      o.snmp_port = agent_->port();
      o.snmp_community = "public";
      o.snmp_version = version == 2 ? snmp::SnmpVersion::V2c : snmp::SnmpVersion::V1;
      // Five items per bulk request matches the reference's -Cr5, so both walks ask in the same
      // steps.
      o.snmp_max_bulk_items = 5;
      const Oid r = *snmp::parse_oid(root);
      auto walked = rt_.block_on(version == 2 ? client->bulk_walk(o, r) : client->walk(o, r));
      ASSERT_TRUE(walked) << walked.error().display();
      const std::string command =
          version == 2 ? agent_->reference("snmpbulkwalk", "-v2c -c public -On -Oe -Ox -Cr5", "127.0.0.1")
                       : agent_->reference("snmpwalk", "-v1 -c public -On -Oe -Ox", "127.0.0.1");
      const auto reference = parse_reference(snmp::testing::run_capture(command + " " + root));
      // The count and the order of OIDs must match the reference exactly. Values are compared
      // except for those that change between the two walks.
      ASSERT_EQ(walked->size(), reference.size()) << root << " v" << version;
      ASSERT_FALSE(reference.empty());
      for (std::size_t i = 0; i < reference.size(); ++i) {
        EXPECT_EQ(snmp::format_oid((*walked)[i].oid), reference[i].first);
        if (!moves_between_walks(reference[i].first)) {
          EXPECT_EQ(comparable((*walked)[i].value), reference[i].second) << reference[i].first;
        }
      }
    }
  }
  // Closed because this client was made here, unlike the sources' shared client.
  client->close();
}

TEST_F(SnmpLive, GetBulkAndTableWalk) {
  const Value two = strings({"1.3.6.1.2.1.1.4", "1.3.6.1.2.1.1.5"});
  // GetBulk on the non-instance OIDs .4 and .5 returns the next instances, .4.0 and .5.0, as [oid,
  // value] pairs in request order.
  auto bulk = run(obj({{"request_type", Value::from_string("GetBulk")}, {"oids", two}}), settings(2));
  ASSERT_NE(bulk.value(), nullptr) << bulk.error();
  EXPECT_EQ(bulk.value()->to_json(),
            R"([["1.3.6.1.2.1.1.4.0","ops@example.invalid"],["1.3.6.1.2.1.1.5.0","fixture-host"]])");
  // Version 0 in the settings gives version 1 here.
  auto as_gets = run(obj({{"request_type", Value::from_string("GetBulk")}, {"oids", two}}), settings(0));
  // Version 1: one GET per OID; .4 and .5 are not instances, and the agent's
  // noSuchName is an error, not a value.
  EXPECT_EQ(as_gets.error(), "SNMP request error: SNMP error status: noSuchName (index 1)");
  EXPECT_EQ(run(obj({{"request_type", Value::from_string("GetBulk")}, {"oids", two}}), settings(3)).error(),
            "SNMP request error: This operation is not supported for protocol v3");

  // Each version folds the two walked columns into the same rows keyed by the single-arc index.
  for (int version : {1, 2, 3}) {
    auto walk = run(obj({{"request_type", Value::from_string("Walk")},
                         {"walk_oids", Value::from_vec({strings({"name", "1.3.6.1.4.1.99999.1.1.2"}),
                                                        strings({"value", "1.3.6.1.4.1.99999.1.1.3"})})}}),
                    settings(version));
    ASSERT_NE(walk.value(), nullptr) << walk.error();
    EXPECT_EQ(walk.value()->to_json(),
              R"([{"#SNMPINDEX":1,"name":"eth-1","value":100},{"#SNMPINDEX":2,"name":"eth-2","value":200},)"
              R"({"#SNMPINDEX":7,"name":"eth-7","value":700}])");
  }
  // The four-arc suffixes become dotted string indexes.
  auto multi = run(obj({{"request_type", Value::from_string("Walk")},
                        {"walk_oids", Value::from_vec({strings({"if", "1.3.6.1.4.1.99999.2.1.2"}),
                                                       strings({"zone", "1.3.6.1.4.1.99999.2.1.3"})})}}),
                   settings(2));
  ASSERT_NE(multi.value(), nullptr) << multi.error();
  EXPECT_EQ(
      multi.value()->to_json(),
      R"([{"#SNMPINDEX":"10.0.0.1","if":1,"zone":"lan"},{"#SNMPINDEX":"10.0.1.1","if":2,"zone":"wan"}])");
  // With no walk_oids, the run still gives a value: an empty array rather than an error.
  const Outcome none = run(obj({{"request_type", Value::from_string("Walk")}}), settings(2));
  ASSERT_NE(none.value(), nullptr) << none.error();
  EXPECT_EQ(none.value()->to_json(), "[]");
}

TEST_F(SnmpLive, DynamicIndexFollowsAMovedAndARemovedRow) {
  // The value is read from column .3 at the row whose .2 cell equals "eth-7". The row found is
  // sent as state so later runs can start from it.
  const Object item = obj({{"request_type", Value::from_string("GetDynamic")},
                           {"oid", Value::from_string("1.3.6.1.4.1.99999.1.1.3")},
                           {"index_oid", Value::from_string("1.3.6.1.4.1.99999.1.1.2")},
                           {"match_string", Value::from_string("eth-7")}});
  for (int version : {1, 2}) {
    // Rewritten at each version because the previous pass ends with the row removed.
    agent_->write_table(base_table());
    // Nothing remembered: one walk, the index emitted, the value read.
    auto first = run(item, settings(version));
    ASSERT_NE(first.value(), nullptr) << first.error();
    EXPECT_EQ(first.value()->as_i64(), 700);
    ASSERT_EQ(first.states.size(), 1u);
    EXPECT_EQ(first.states[0].as_i64(), 7);
    // Remembered and still right: no new state.
    auto again = run(item, settings(version), 7);
    ASSERT_NE(again.value(), nullptr) << again.error();
    EXPECT_EQ(again.value()->as_i64(), 700);
    EXPECT_TRUE(again.states.empty());

    // The row moves from 7 to 9 and row 7 is gone.
    auto moved = base_table();
    moved.erase("1.3.6.1.4.1.99999.1.1.2.7");
    moved.erase("1.3.6.1.4.1.99999.1.1.3.7");
    moved["1.3.6.1.4.1.99999.1.1.2.9"] = {"string", "eth-7"};
    moved["1.3.6.1.4.1.99999.1.1.3.9"] = {"integer", "900"};
    agent_->write_table(moved);
    // The remembered row 7 no longer exists. The run searches again, finds row 9, reads 900 and
    // sends 9 as the new state.
    auto after_move = run(item, settings(version), 7);
    ASSERT_NE(after_move.value(), nullptr) << "v" << version << ": " << after_move.error();
    EXPECT_EQ(after_move.value()->as_i64(), 900);
    ASSERT_EQ(after_move.states.size(), 1u);
    EXPECT_EQ(after_move.states[0].as_i64(), 9);

    // Row 1 now holds the text that row 9 had; 9 still exists with another.
    auto swapped = moved;
    swapped["1.3.6.1.4.1.99999.1.1.2.9"] = {"string", "eth-9"};
    swapped["1.3.6.1.4.1.99999.1.1.2.1"] = {"string", "eth-7"};
    agent_->write_table(swapped);
    // Row 9 still exists but no longer matches. The run searches again rather than trusting it,
    // and reads row 1's value, 100.
    auto after_swap = run(item, settings(version), 9);
    ASSERT_NE(after_swap.value(), nullptr) << after_swap.error();
    EXPECT_EQ(after_swap.value()->as_i64(), 100);
    EXPECT_EQ(after_swap.states.at(0).as_i64(), 1);

    // The row is removed altogether.
    auto removed = swapped;
    removed.erase("1.3.6.1.4.1.99999.1.1.2.1");
    removed.erase("1.3.6.1.4.1.99999.1.1.3.1");
    agent_->write_table(removed);
    // Once no row matches, the run ends in an error naming the string and gives no value.
    EXPECT_EQ(run(item, settings(version), 1).error(), "Dynamic OID not found for string 'eth-7'");
  }
  // GetDynamic without index_oid and match_string fails, naming both.
  EXPECT_EQ(run(obj({{"request_type", Value::from_string("GetDynamic")}}), settings(2)).error(),
            "Missing required arguments index_oid and match_string");
}

TEST_F(SnmpLive, SilentPortGetsEveryRetryBeforeTheDeadline) {
  // A bound UDP port that never answers, counting what arrives.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The 100 ms receive timeout makes recv return regularly, so the counting thread sees stop and
  // exits.
  timeval tv{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::atomic<int> datagrams{0};
  std::atomic<bool> stop{false};
  std::thread counter([&] {
    char buf[2048];
    while (!stop) {
      if (::recv(fd, buf, sizeof buf, 0) > 0) ++datagrams;
    }
  });

  Object vars = settings(2, "127.0.0.1", 2);
  // sin_port is in network byte order, so ntohs gives the port the settings need.
  vars = vars.with("snmp.port", Value::from_i64(ntohs(a.sin_port)));
  const auto start = std::chrono::steady_clock::now();
  auto out = run(obj({{"oid", Value::from_string("1.3.6.1.2.1.1.5.0")}}), vars);
  const auto took = std::chrono::steady_clock::now() - start;
  // The pause lets any late datagram be counted before the thread stops.
  std::this_thread::sleep_for(100ms);
  stop = true;
  counter.join();
  ::close(fd);

  // With a 2-second timeout, three datagrams must arrive, and the run must end within 2.5 s. The
  // error may come from either the client's own timeout or the outer deadline.
  EXPECT_EQ(datagrams.load(), 3);
  EXPECT_LT(took, 2500ms);
  EXPECT_TRUE(out.error() == "SNMP request error: SNMP timeout" ||
              out.error() == "timeout\n\tdeadline has elapsed")
      << out.error();
  auto client = snmp::source_snmp_client();
  ASSERT_TRUE(client);
  // Waits up to 50 × 10 ms for the shared client to drop the request. No request may be left
  // pending after a timed-out run.
  for (int i = 0; i < 50 && client->stats().pending; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(client->stats().pending, 0u);
}

TEST_F(SnmpLive, DiscoveryRangesOnlyEndTheRun) {
  // A discovery item ends the run (run() still checks done) without sending any value or error
  // event.
  auto out = run(obj({{"discover_ip_ranges", strings({"127.0.0.1"})}}), settings(2));
  EXPECT_TRUE(out.events.empty());
}

}  // namespace
}  // namespace va
