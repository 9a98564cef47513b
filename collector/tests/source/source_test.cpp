/*
 * Tests the collector's source layer. A static factory, with the agent-ping, calculated and host
 * kinds registered, builds sources from a type and an argument object. The tests check which kinds
 * build, how factory rows are swapped, how host arguments are read, what runs emit, and the error
 * texts. Runs send SchedulerMessages through a channel owned by the SourceRun fixture: drain
 * collects only what is already queued, while the agent-ping test waits on a runtime until
 * ItemDone arrives. source_hash and address_hash are compared with SipHash values that a python3
 * subprocess computes over hand-built byte feeds.
 */
#include "collector/src/source/source.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "collector/src/kinds/agent_ping/kind.hpp"
#include "collector/src/kinds/agent_ping/run.hpp"
#include "collector/src/kinds/calculated/kind.hpp"
#include "collector/src/kinds/host/args.hpp"
#include "collector/src/kinds/host/kind.hpp"
#include "collector/src/source/wired.hpp"
#include "core/src/async/runtime.hpp"

namespace va {
namespace {

Object args(std::vector<std::pair<Text, Value>> pairs) {
  return Object::from_pairs(std::move(pairs));
}

// A table of the kinds that run inside the agent itself.
std::expected<Source, FieldError> create(SourceType type, Object source_args) {
  // Built once, on first use, in a function-local static, so every test in the binary shares the
  // same table and the same three registered kinds.
  static const SourceFactory kinds = [] {
    SourceFactory f;
    register_agent_ping(f);
    register_calculated(f);
    register_host(f);
    return f;
  }();
  return kinds.create(type, std::move(source_args));
}

std::vector<SchedulerMessage> drain(MessageReceiver& rx) {
  std::vector<SchedulerMessage> out;
  while (auto m = rx.try_recv()) out.push_back(std::move(*m));
  return out;
}

TEST(SourceFactory, KindsWithoutAReaderAreRefused) {
  // The built-in kinds are made here; every other kind waits for its module.
  for (uint64_t i = 0; i < kSourceTypeCount; ++i) {
    // Every index below kSourceTypeCount is expected to map to a type, hence the unchecked
    // dereference.
    const auto type = *source_type_from_index(i);
    // The extra key x must be accepted by the built-in kinds, so a refusal here can only mean the
    // kind has no reader.
    auto source = create(type, args({{"x", Value::from_i64(1)}}));
    const bool built_in =
        type == SourceType::AgentPing || type == SourceType::Calculated || type == SourceType::Host;
    EXPECT_EQ(source.has_value(), built_in) << source_type_name(type);
    if (!source) {
      EXPECT_EQ(source.error().display(), "not yet implemented") << source_type_name(type);
      // Wrapping the same FieldError in SourceCreateError only adds a prefix to its display text.
      EXPECT_EQ(SourceCreateError{source.error()}.display(), "SourceCreateError: not yet implemented");
    } else {
      EXPECT_EQ(source->type(), type);
    }
  }
}

TEST(SourceFactory, RowsCanBeInstalledAndRemoved) {
  SourceFactory factory;
  ASSERT_FALSE(factory.has(SourceType::Mqtt));
  // set returns the row it replaced. Mqtt had none, so previous is empty, and putting it back
  // later removes the row again.
  auto previous = factory.set(SourceType::Mqtt, [](Object a) -> std::expected<SourceRecordPtr, FieldError> {
    // The row reuses agent-ping's reader and runner, so this Mqtt source reads agent-ping
    // arguments.
    return wire_kind<AgentPingArgs>(&run_agent_ping)(std::move(a));
  });
  EXPECT_FALSE(previous);
  EXPECT_TRUE(factory.create(SourceType::Mqtt, {}));
  factory.set(SourceType::Mqtt, std::move(previous));
  EXPECT_FALSE(factory.create(SourceType::Mqtt, {}));
}

TEST(HostSource, Reading) {
  struct Case {
    const char* name;
    Object args;
    std::optional<HostKind> kind;  // nullopt: fails with BadFieldType
    HostMode mode;
    std::string interface;
    std::string printed;
  };
  // Only a value of the wrong type fails. A missing key, or text naming no variant (case matters),
  // falls back to the default. An interface that is not text is dropped silently while the other
  // fields are still read.
  const std::vector<Case> cases = {
      {"empty", {}, HostKind::NetworkInterfaceIn, HostMode::Other, "", ""},
      {"all set",
       args({{"kind", Value::from_string("NetworkInterfaceOut")},
             {"interface", Value::from_string("eth0")},
             {"mode", Value::from_string("Dropped")}}),
       HostKind::NetworkInterfaceOut, HostMode::Dropped, "eth0", ""},
      {"wrong case names no variant", args({{"kind", Value::from_string("networkinterfaceout")}}),
       HostKind::NetworkInterfaceIn, HostMode::Other, "", ""},
      {"interface not a text",
       args({{"interface", Value::from_i64(3)}, {"mode", Value::from_string("Errors")}}),
       HostKind::NetworkInterfaceIn, HostMode::Errors, "", ""},
      {"kind of wrong type", args({{"kind", Value::from_i64(1)}}), std::nullopt, HostMode::Other, "",
       "Bad type for arg kind\n"},
      {"mode of wrong type", args({{"mode", Value::from_bool(true)}}), std::nullopt, HostMode::Other, "",
       "Bad type for arg mode\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    auto read = HostArgs::from_args(c.args);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed) << c.name;
    if (!c.kind) {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), FieldError::bad_field_type()) << c.name;
      continue;
    }
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(read->kind, *c.kind) << c.name;
    EXPECT_EQ(read->mode, c.mode) << c.name;
    EXPECT_EQ(read->interface.view(), c.interface) << c.name;
  }
}

class SourceRun : public ::testing::Test {
 protected:
  SourceRun() {
    // Both channel ends come from one call, so the optionals let the constructor body fill the
    // members from that pair.
    auto [t, r] = async::channel<SchedulerMessage>();
    tx.emplace(std::move(t));
    rx.emplace(std::move(r));
  }
  // Every emitter shares the fixture's sender, so messages from any run in a test arrive on rx in
  // send order; the origin defaults to item 1.
  MessageEmitter emitter(ItemId id = ItemId::item(1)) { return MessageEmitter(id, std::nullopt, *tx); }

  VarStore store;
  // Scope path holding only group 1, the group the calculated test adds to store.
  std::vector<int64_t> tree{1};
  std::optional<MessageSender> tx;
  std::optional<MessageReceiver> rx;
};

TEST_F(SourceRun, HostEndsAtOnceAndEmitsNothing) {
  auto source = create(SourceType::Host, args({{"interface", Value::from_string("eth0")}}));
  ASSERT_TRUE(source);
  const VarScope scope(store, tree);
  auto rendered = source->render(scope);
  EXPECT_EQ(&rendered.record(), &source->record());  // nothing to render: shared as it is
  // run consumes the rendered source. Host returns at once, so a single ItemDone is the whole
  // output.
  ASSERT_TRUE(std::move(rendered).run(scope, emitter()));
  auto got = drain(*rx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ItemDoneMessage>(got[0].data()));
}

TEST_F(SourceRun, AgentPingReportsNotInAServerContextFromATask) {
  auto source = create(SourceType::AgentPing, args({{"ignored", Value::from_i64(1)}}));
  ASSERT_TRUE(source);
  // Agent ping is run from a task on a two-thread runtime. It still has no server context there,
  // and reports this as an event rather than as a failed run.
  async::Runtime rt(2);
  auto ran = rt.block_on([&]() -> asio::awaitable<bool> {
    const VarScope scope(store, tree);
    co_return std::move(*source).run(scope, emitter()).has_value();
  }());
  EXPECT_TRUE(ran);
  std::vector<SchedulerMessage> got;
  // Messages can arrive after run returns, so this waits for each one until the ItemDone that
  // closes the item. Checking empty first keeps back() valid.
  while (got.empty() || !std::holds_alternative<ItemDoneMessage>(got.back().data())) {
    auto m = rt.block_on(rx->recv());
    ASSERT_TRUE(m);
    got.push_back(std::move(*m));
  }
  // Exactly one error event, then ItemDone.
  ASSERT_EQ(got.size(), 2u);
  auto event = std::move(got[0]).into_event();
  ASSERT_TRUE(event && event->get_if<ErrorEvent>());
  EXPECT_EQ(event->get_if<ErrorEvent>()->message.view(), "Not in a server context");
}

TEST_F(SourceRun, CalculatedParsesTheExpandedText) {
  // Group 1 defines limit as 5, which makes {limit} resolvable through a scope built on tree {1}.
  store.add_group(1, args({{"limit", Value::from_i64(5)}}));
  const VarScope scope(store, tree);
  struct Case {
    const char* name;
    Object args;
    std::optional<std::string> parsed;  // nullopt: the run fails
  };
  // Placeholders are expanded before parsing. A known one becomes its value, an unknown one stays
  // as literal text, and a missing or non-text expr makes run fail while ItemDone is still
  // emitted.
  const std::vector<Case> cases = {
      {"placeholder expanded", args({{"expr", Value::from_string("{limit} > 3")}}), "5 > 3"},
      {"unknown variable stays a reference", args({{"expr", Value::from_string("{nope} + 1")}}),
       "{nope} + 1"},
      {"absent", {}, std::nullopt},
      {"not a text", args({{"expr", Value::from_i64(5)}}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto source = create(SourceType::Calculated, c.args);
    ASSERT_TRUE(source) << c.name;
    // create accepted every case above; the expr argument is only checked during render and run.
    auto ran = source->render(scope).run(scope, emitter());
    auto got = drain(*rx);
    if (!c.parsed) {
      ASSERT_FALSE(ran) << c.name;
      EXPECT_EQ(ran.error().kind(), SourceError::Kind::Expression);
      // The outer SourceError adds one prefix, and the nested parse error's own text starts with
      // the same words.
      EXPECT_TRUE(ran.error().display().starts_with("Expression parse error: Expression parse error: "))
          << c.name;
      EXPECT_EQ(got.size(), 1u) << c.name;  // only ItemDone
      continue;
    }
    ASSERT_TRUE(ran) << c.name;
    ASSERT_EQ(got.size(), 2u) << c.name;
    auto event = std::move(got[0]).into_event();
    ASSERT_TRUE(event && event->get_if<ExprEvent>()) << c.name;
    const auto& e = *event->get_if<ExprEvent>();
    EXPECT_EQ(e.origin_id, ItemId::item(1));
    // No identifier is attached, so the event is tied only to its origin item.
    EXPECT_FALSE(e.identifier);
    // Compared with the parse of the expected text, so equality is on the parsed expression, not
    // on strings.
    EXPECT_EQ(*e.expr, *Expr::parse(*c.parsed)) << c.name;
  }
}

TEST(SourceState, OnlyStatefulKindsTakeIt) {
  // None of the built-in kinds keeps state. An unchanged record address shows that set_state made
  // no new record.
  for (auto type : {SourceType::AgentPing, SourceType::Calculated, SourceType::Host}) {
    auto source = create(type, {});
    ASSERT_TRUE(source);
    const SourceRecord* before = &source->record();
    source->set_state(Value::from_i64(4));
    EXPECT_EQ(&source->record(), before) << source_type_name(type);
  }
}

TEST(SourceError, DisplayTexts) {
  struct Case {
    SourceError error;
    std::string text;
  };
  // Each kind puts a fixed label before its payload; config and expression embed the nested
  // error's own display text.
  const std::vector<Case> cases = {
      {SourceError::io("denied"), "I/O error: denied"},
      {SourceError::config(FieldError::missing_field("url")), "Config error: Missing field: url"},
      {SourceError::dns("DNS: no results returned"), "DNS error: DNS: no results returned"},
      {SourceError::http("builder failed"), "HTTP error: builder failed"},
      {SourceError::network_interface_not_found("eth3"), "Network interface not found: eth3"},
      {SourceError::lua_script_not_found("lua.main"), "Referenced lua script not found 'lua.main'"},
      {SourceError::expression(ExprError::unknown_function("foo")),
       "Expression parse error: Unknown function: foo"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
  EXPECT_EQ(SourceCreateError{FieldError::bad_field_type()}.display(), "SourceCreateError: Bad field type");
}

// --- The source digest against an independent SipHash-1-3: Python's hash()
// of bytes with PYTHONHASHSEED=0 (a zero key).

std::string le64(uint64_t v) {
  // Writes v as eight little-endian bytes: 1 becomes 01 followed by seven zero bytes.
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// One interpreter for all feeds: hash() of each, in order.
std::optional<std::vector<int64_t>> python_hashes(const std::vector<std::string>& feeds) {
  // One python3 run hashes all feeds. Each feed is passed as a hex argument, and its hash is
  // printed on its own line in argument order. stderr is discarded so only hash lines are read.
  std::string cmd =
      "PYTHONHASHSEED=0 /usr/bin/python3 -c \"import sys; [print(hash(bytes.fromhex(a))) for a in "
      "sys.argv[1:]]\"";
  for (const auto& feed : feeds) {
    cmd += ' ';
    // Hex keeps bytes such as 0xff and NUL away from the shell.
    for (unsigned char c : feed) cmd += fmt::format("{:02x}", c);
  }
  cmd += " 2>/dev/null";
  std::FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::vector<int64_t> out;
  char buf[64] = {};
  while (std::fgets(buf, sizeof buf, pipe)) out.push_back(std::stoll(buf));
  ::pclose(pipe);
  // A missing line, such as from a failed python run, empties the whole result, so the test fails
  // instead of pairing wrong values.
  if (out.size() != feeds.size()) return std::nullopt;
  return out;
}

TEST(SourceHash, MatchesPythonsSipHashOfTheSameFeed) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 not installed";
  // Feeds written out by hand from the documented layout.
  const std::string kString = le64(1), kInteger = le64(2), kBool = le64(4), kArray = le64(7), kNull = le64(8);
  struct Case {
    const char* name;
    SourceType type;
    Object args;
    std::string feed;
  };
  // After the leading word, each feed holds the argument count (1, 1, 3, 1 here). Then, for each
  // argument, come the key, a 0xff byte, a tag and the value. Text ends with 0xff, integers take
  // eight bytes, arrays give a length and then their items, bool is one byte and null is the tag
  // alone. Keys are fed sorted: port, host, oids becomes host, oids, port. -1 is fed as all-ones
  // two's complement.
  const std::vector<Case> cases = {
      {"no arguments", SourceType::AgentPing, {}, le64(0) + le64(0)},
      {"one text", SourceType::Calculated, args({{"expr", Value::from_string("1+1")}}),
       le64(1) + le64(1) + "expr\xff" + kString + "1+1\xff"},
      {"keys in order, nested array", SourceType::Snmp,
       args({{"port", Value::from_i64(161)},
             {"host", Value::from_string("10.0.0.1")},
             {"oids", Value::from_vec({Value::from_bool(true), Value()})}}),
       le64(18) + le64(3) + "host\xff" + kString + "10.0.0.1\xff" + "oids\xff" + kArray + le64(2) + kBool +
           std::string(1, '\x01') + kNull + "port\xff" + kInteger + le64(161)},
      {"negative integer, last kind", SourceType::WebCertificate, args({{"port", Value::from_i64(-1)}}),
       le64(24) + le64(1) + "port\xff" + kInteger + le64(~uint64_t{0})},
  };
  std::vector<std::string> feeds;
  for (const auto& c : cases) feeds.push_back(c.feed);
  // The address hash is the digest of the value's feed alone.
  feeds.push_back(kString + "192.168.7.7\xff");
  auto expected = python_hashes(feeds);
  ASSERT_TRUE(expected);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The digest is unsigned. Casting to int64_t gives the same bits as Python's signed hash()
    // output.
    EXPECT_EQ(static_cast<int64_t>(source_hash(cases[i].type, cases[i].args)), (*expected)[i])
        << cases[i].name;
  }
  // back() is the address feed, appended after all the cases.
  EXPECT_EQ(static_cast<int64_t>(address_hash(Value::from_string("192.168.7.7"))), expected->back());
}

}  // namespace
}  // namespace va
