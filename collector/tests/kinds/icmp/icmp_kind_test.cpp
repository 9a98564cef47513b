/*
 * Tests the ICMP kinds: reading icmp.* settings from a scope, building ping parameters from
 * settings and item arguments, the debug text, and real runs of IcmpPing and IcmpPingTime through
 * run_kind on a four-thread runtime. Most runs are guarded by VA_REQUIRE_NETNS or
 * VA_REQUIRE_FIREWALL and use the Firewall addresses that stay silent or answer host-unreachable.
 * Single targets take their packet count and pauses from settings, while discovery takes them from
 * the item's arguments. Some tests swap the ICMP client source or the shared resolver to check how
 * failures are reported.
 */
#include <gtest/gtest.h>

#include <optional>

#include "collector/src/kinds/icmp/kind.hpp"
#include "collector/src/kinds/icmp/run.hpp"
#include "collector/tests/kinds/support/run_rig.hpp"
#include "core/src/async/runtime.hpp"
#include "net/tests/support/netns.hpp"

namespace va {
namespace {

using namespace std::chrono_literals;
using net::testing::Firewall;
using testing::Outcome;
using testing::run_kind;
using testing::RunFn;

Object args(std::vector<std::pair<Text, Value>> pairs) {
  return Object::from_pairs(std::move(pairs));
}

// --- settings and parameters (no network) --------------------------------

TEST(IcmpSettingsRead, DefaultsPrefixesAndWrongKinds) {
  VarStore store;
  // 65539 is 0x10003, so its low 16 bits give 3.
  store.add_group(1, args({{"icmp.up.num_packets", Value::from_i64(65539)},
                           {"icmp.up.packet_size", Value::from_string("64")},
                           {"icmp.up.timeout", Value::from_i64(-1)},
                           {"icmp.time.interval_ms", Value::from_i64(250)},
                           {"icmp.time.packet_timeout", Value::from_i64(5)},
                           {"net.address", Value::from_string("192.0.2.1")}}));
  std::vector<int64_t> groups{1};
  VarScope scope(store, groups);
  auto up = read_icmp_settings(scope, "icmp.up.");
  EXPECT_EQ(up.num_packets, 3);       // low 16 bits
  EXPECT_EQ(up.packet_size, 32);      // a text is not a number
  EXPECT_EQ(up.timeout, UINT64_MAX);  // negative: read unsigned
  // Only icmp.up.interval_ms would apply under this prefix. It is unset, so the default of 1000 is
  // used.
  EXPECT_EQ(up.interval_ms, 1000u);   // the other prefix's setting
  // net.address carries no prefix and is read the same way whichever prefix is asked for.
  EXPECT_EQ(up.address.view(), "192.0.2.1");
  auto time = read_icmp_settings(scope, "icmp.time.");
  EXPECT_EQ(time.interval_ms, 250u);
  EXPECT_EQ(time.packet_timeout, 5u);
  // With no icmp.time.timeout, this prefix defaults to 60, unlike the item timeout default of 10
  // seen in the debug text below.
  EXPECT_EQ(time.timeout, 60u);
  EXPECT_EQ(time.num_packets, 3);
}

TEST(IcmpParams, SettingsDriveSingleTargetsAndArgumentsDriveDiscovery) {
  auto item = IcmpPing::from_args(args(
      {{"packets", Value::from_i64(10)}, {"interval", Value::from_i64(5)}, {"size", Value::from_i64(0)}}));
  ASSERT_TRUE(item);
  IcmpSettings settings;
  settings.packet_size = 100;
  // ping_params takes only the item's size; every other field comes from the settings, whose
  // defaults are 3 packets, 1000 ms and 2 s.
  auto single = ping_params(item->size, settings);
  EXPECT_EQ(single.packet_size, 0);  // "size" wins over the setting
  EXPECT_EQ(single.num_packets, 3);  // not "packets"
  EXPECT_EQ(single.interval_ms, 1000u);
  EXPECT_EQ(single.packet_timeout_s, 2u);
  EXPECT_EQ(ping_params(std::nullopt, settings).packet_size, 100);
  // Discovery takes packets, interval and size from the item, and the per-packet timeout is 2 s
  // here too.
  auto discovery = discovery_ping_params(*item);
  EXPECT_EQ(discovery.num_packets, 10);
  EXPECT_EQ(discovery.interval_ms, 5u);
  EXPECT_EQ(discovery.packet_size, 0);
  EXPECT_EQ(discovery.packet_timeout_s, 2u);
  EXPECT_EQ(discovery_ping_params(IcmpPing{}).packet_size, 32);
}

TEST(IcmpDebug, ArgumentRecords) {
  auto item = IcmpPing::from_args(args({{"target", Value::from_string("10.0.0.1")}}));
  EXPECT_EQ(icmp_ping_debug(*item),
            "IcmpPing { target: Some(\"10.0.0.1\"), packets: 3, interval: 1000, size: None, timeout: 10s, "
            "discover_ip_ranges: None }");
}

// --- runs ------------------------------------------------------------------

class IcmpRun : public ::testing::Test {
 protected:
  Outcome ping(Object item_args, Object settings = {}, ItemId id = ItemId::item(1)) {
    auto a = IcmpPing::from_args(std::move(item_args));
    return run([a = *a](const VarScope& s, MessageEmitter e) { return run_icmp_ping(a, s, std::move(e)); },
               std::move(settings), id);
  }
  Outcome ping_time(Object item_args, Object settings = {}) {
    auto a = IcmpPingTime::from_args(std::move(item_args));
    return run(
        [a = *a](const VarScope& s, MessageEmitter e) { return run_icmp_ping_time(a, s, std::move(e)); },
        std::move(settings), ItemId::item(2));
  }
  Outcome run(RunFn fn, Object settings, ItemId id) {
    return run_kind(rt_, std::move(fn), std::move(settings), id);
  }

  async::Runtime rt_{4};
};

Object target(const char* t) {
  return args({{"target", Value::from_string(t)}});
}

// Short per-packet time-outs and pauses keep silent cases quick.
Object quick(std::string prefix, int64_t packets = 2) {
  // With a 1 s timeout per packet and a 100 ms pause after each, two silent packets take about 2 ×
  // 1000 + 2 × 100 = 2200 ms, the lower bound checked below.
  return args({{Text(prefix + "packet_timeout"), Value::from_i64(1)},
               {Text(prefix + "interval_ms"), Value::from_i64(100)},
               {Text(prefix + "num_packets"), Value::from_i64(packets)}});
}

TEST_F(IcmpRun, UpDownAndUnreachable) {
  VA_REQUIRE_FIREWALL();
  auto up = ping(target("127.0.0.1"));
  ASSERT_NE(up.value(), nullptr);
  EXPECT_EQ(up.value()->value.as_bool(), true);
  EXPECT_LT(up.took, 990ms);  // first reply ends it, no 1-second pause

  auto up6 = ping(target("::1"));
  ASSERT_NE(up6.value(), nullptr);
  EXPECT_EQ(up6.value()->value.as_bool(), true);

  // Silent: every packet times out; "packets" 10 in the item does not count.
  auto silent =
      ping(args({{"target", Value::from_string(Firewall::kSilent)}, {"packets", Value::from_i64(10)}}),
           quick("icmp.up."));
  ASSERT_NE(silent.value(), nullptr);
  EXPECT_EQ(silent.value()->value.as_bool(), false);
  EXPECT_GE(silent.took, 2200ms);
  EXPECT_LT(silent.took, 4s);

  // Host-unreachable answers the first request: down at once.
  auto unreachable = ping(target(Firewall::kUnreachable));
  ASSERT_NE(unreachable.value(), nullptr);
  EXPECT_EQ(unreachable.value()->value.as_bool(), false);
  EXPECT_LT(unreachable.took, 990ms);  // neither a pause nor a time-out
}

TEST_F(IcmpRun, ShortRunTimeoutTurnsDownIntoATimeoutError) {
  VA_REQUIRE_FIREWALL();
  // A 1 s run deadline is shorter than the three silent packets of 2 s each that would run by
  // default.
  auto settings = args({{"icmp.up.timeout", Value::from_i64(1)}});
  auto out = ping(target(Firewall::kSilent), settings);
  // When the deadline hits, the run ends in an error instead of reporting the host as down with
  // false.
  EXPECT_EQ(out.error(), "timeout\n\tdeadline has elapsed");
  EXPECT_GE(out.took, 950ms);
  EXPECT_LT(out.took, 4s);  // three silent packets would take six
}

TEST_F(IcmpRun, NetAddressWhenNoTargetAndItemDiscoveryRules) {
  VA_REQUIRE_FIREWALL();
  // With no target, the address comes from the net.address setting. A discovery-rule id makes the
  // up/down result arrive as an ItemDiscoveryEvent.
  auto out =
      ping({}, args({{"net.address", Value::from_string("127.0.0.1")}}), ItemId::item_discovery_rule(4));
  ASSERT_EQ(out.events.size(), 1u);
  const auto* d = std::get_if<ItemDiscoveryEvent>(&out.events[0].data());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->items.as_bool(), true);
}

TEST_F(IcmpRun, ZeroPackets) {
  VA_REQUIRE_NETNS();
  // With zero packets, IcmpPing reports the host down instead of failing, while IcmpPingTime below
  // reports an error.
  auto up = ping(target("127.0.0.1"), args({{"icmp.up.num_packets", Value::from_i64(0)}}));
  ASSERT_NE(up.value(), nullptr);
  EXPECT_EQ(up.value()->value.as_bool(), false);
  auto time = ping_time(target("127.0.0.1"), args({{"icmp.time.num_packets", Value::from_i64(0)}}));
  EXPECT_EQ(time.error(), "no ICMP packets received");
}

TEST_F(IcmpRun, PingTimeValuesAndErrors) {
  VA_REQUIRE_FIREWALL();
  auto ok = ping_time(target("127.0.0.1"), quick("icmp.time.", 2));
  ASSERT_NE(ok.value(), nullptr);
  auto ms = ok.value()->value.as_f64();
  ASSERT_TRUE(ms);
  EXPECT_GT(*ms, 0.0);
  // Loopback replies are expected well under 100 ms; the value is a time in milliseconds as a
  // float.
  EXPECT_LT(*ms, 100.0);
  EXPECT_GE(ok.took, 200ms);  // a pause after every packet, the last included

  auto silent = ping_time(target(Firewall::kSilent), quick("icmp.time.", 2));
  // A silent target fails on timeout, and the error names the sequence number that timed out.
  EXPECT_EQ(silent.error(), "ping failed: Request timeout for icmp_seq 1");

  auto unreachable = ping_time(target(Firewall::kUnreachable), quick("icmp.time.", 2));
  EXPECT_EQ(unreachable.error(), "ICMP response was not a reply packet");
}

TEST_F(IcmpRun, NamesThatDoNotResolve) {
  VA_REQUIRE_NETNS();
  // The shared resolver asks a port where nothing listens in this namespace.
  auto dead = net::Resolver::create({.servers = {"127.0.0.1:9"}, .use_hosts_file = false});
  ASSERT_TRUE(dead);
  net::install_shared_resolver(*dead);
  // Both the empty name and the .invalid name fail with the DNS error prefix rather than some
  // other error.
  for (const char* t : {"", "nosuch.invalid"}) {
    auto out = ping(target(t));
    ASSERT_TRUE(out.error()) << t;
    EXPECT_TRUE(out.error()->starts_with("DNS error: DNS resolution error: ")) << *out.error();
  }
}

TEST_F(IcmpRun, ThroughTheFactoryWithTemplates) {
  VA_REQUIRE_NETNS();
  SourceFactory factory;
  // register_icmp adds both ICMP kinds. The "{host}" target is expanded from the same settings
  // object, which also sets one packet with no pause to keep the time run short.
  register_icmp(factory);
  auto source = factory.create(SourceType::IcmpPing, target("{host}"));
  ASSERT_TRUE(source);
  auto time_source = factory.create(SourceType::IcmpPingTime, target("{host}"));
  ASSERT_TRUE(time_source);
  auto settings = args({{"host", Value::from_string("127.0.0.1")},
                        {"icmp.time.num_packets", Value::from_i64(1)},
                        {"icmp.time.interval_ms", Value::from_i64(0)}});
  auto up = run([source = *source](const VarScope& s,
                                   MessageEmitter e) { return source.render(s).run(s, std::move(e)); },
                settings, ItemId::item(1));
  ASSERT_NE(up.value(), nullptr);
  EXPECT_EQ(up.value()->value.as_bool(), true);
  auto time = run([source = *time_source](const VarScope& s,
                                          MessageEmitter e) { return source.render(s).run(s, std::move(e)); },
                  settings, ItemId::item(2));
  ASSERT_NE(time.value(), nullptr);
  EXPECT_TRUE(time.value()->value.as_f64());
}

// --- discovery -------------------------------------------------------------

Object discover(std::vector<const char*> ranges, int64_t packets = 1) {
  // An interval of 0 removes the pause between packets, and the default of one packet keeps
  // discovery quick.
  Array list;
  for (const char* r : ranges) list.push_back(Value::from_string(r));
  return args({{"discover_ip_ranges", Value::from_vec(std::move(list))},
               {"packets", Value::from_i64(packets)},
               {"interval", Value::from_i64(0)}});
}

TEST_F(IcmpRun, DiscoveryReportsAnsweringAddressesOnly) {
  VA_REQUIRE_FIREWALL();
  // Concurrent traffic of another pinger, to the same addresses, must not
  // change what is found.
  std::unique_ptr<test::Child> fping;
  test::TempDir dir;
  if (test::have_program("fping")) {
    // fping runs only when it is installed; its output goes to a temporary file and its errors are
    // discarded.
    fping = std::make_unique<test::Child>(
        std::vector<std::string>{"fping", "-l", "-p", "20", "127.0.0.1", "127.0.0.3", Firewall::kSilent,
                                 Firewall::kUnreachable, "::1"},
        dir.path() / "fping.out", test::Child::Options{.err = "/dev/null"});
  }
  // "abc" is skipped, and the silent and unreachable addresses are left out of the expected list.
  auto out = ping(discover({"127.0.0.1-127.0.0.12", "abc", "::1", "127.1.2.3/32"}), quick("icmp.up."),
                  ItemId::network_discovery_rule(9));
  std::vector<std::string> expected{"127.0.0.1", "127.0.0.11", "127.0.0.12", "127.0.0.2",
                                    "127.0.0.3", "127.0.0.4",  "127.0.0.5",  "127.0.0.6",
                                    "127.0.0.7", "127.0.0.8",  "127.1.2.3",  "::1"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(out.discovered(), expected);
  EXPECT_EQ(out.events.size(), expected.size());  // no Value, no Error
  EXPECT_LT(out.took, 5s);                        // the silent address: one 2-second attempt
}

TEST_F(IcmpRun, DiscoveryWithEmptyListDoesNothing) {
  // An empty list with no target produces no event at all, not even an error.
  auto out = ping(discover({}));
  EXPECT_TRUE(out.events.empty());
}

// Fails for IPv4 only and hands IPv6 to the shared ping client, so one family fails while the
// other still works.
net::ClientSource failing_clients =
    [](net::IpFamily family) -> std::expected<std::shared_ptr<net::IcmpClient>, std::string> {
  if (family == net::IpFamily::V4)
    return std::unexpected(std::string(net::client_create_failed_text(family)));
  return net::shared_ping_client(family);
};

TEST_F(IcmpRun, DiscoveryWithoutAClientSaysSoOnce) {
  VA_REQUIRE_NETNS();
  set_icmp_client_source(failing_clients);
  auto out = ping(discover({"127.0.0.1-127.0.0.5", "127.0.0.7", "::1"}));
  set_icmp_client_source(nullptr);
  // All six IPv4 addresses share a single ErrorEvent, and ::1 still yields the second event, its
  // discovery.
  ASSERT_EQ(out.events.size(), 2u);
  const auto* error = std::get_if<ErrorEvent>(&out.events[0].data());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message.view(), "Failed to create ping client");
  EXPECT_EQ(out.discovered(), std::vector<std::string>{"::1"});
}

TEST_F(IcmpRun, SingleTargetWithoutAClient) {
  // For a single target, a missing client is the run's error rather than an event.
  set_icmp_client_source(failing_clients);
  auto out = ping(target("127.0.0.1"));
  set_icmp_client_source(nullptr);
  EXPECT_EQ(out.error(), "Failed to create ping client");
}

}  // namespace
}  // namespace va
