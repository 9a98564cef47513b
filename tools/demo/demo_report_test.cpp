// The demo's report: event texts in the system's own forms, missing runs
// found from result timestamps, and the account of a link cut.
#include "tools/demo/demo_report.hpp"

#include <gtest/gtest.h>

#include <asio/ip/address.hpp>

#include "core/src/expr/expr.hpp"
#include "core/src/value/value.hpp"

namespace va::demo {
namespace {

// 12:00:00 UTC on some day, plus `secs`.
DateTime at(double secs) {
  auto base = DateTime::from_unix(1'800'000'000).value().to_time_point();
  return DateTime::from_time_point(base + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                              std::chrono::duration<double>(secs)));
}

Event value(int64_t item, double secs, Value v) {
  return ValueEvent{ItemId::item(item), std::nullopt, at(secs), std::move(v), std::nullopt};
}

Event error(int64_t item, double secs, std::string message) {
  return ErrorEvent{ItemId::item(item), std::nullopt, at(secs), Text(message), std::nullopt};
}

TEST(DemoEventText, UsesTheSystemsTextFormsNotDebugStructures) {
  auto expr = Expr::parse("1 + 2 * 3");
  ASSERT_TRUE(expr.has_value());
  Event calculated = ExprEvent{ItemId::item(1), std::nullopt, at(0), std::make_shared<const Expr>(*expr)};
  EXPECT_EQ(event_text(calculated), expr->display());
  EXPECT_EQ(event_text(calculated).find('{'), std::string::npos);

  Event map = value(
      2, 0,
      Value::from_pairs({{"status", Value::from_i64(200)}, {"body", Value::from_string("ok \"yes\"")}}));
  EXPECT_EQ(event_text(map), R"({"body":"ok \"yes\"","status":200})");
  EXPECT_EQ(event_text(value(3, 0, Value::from_string("plain"))), "plain");
  EXPECT_EQ(event_text(value(3, 0, Value::from_vec({Value::from_i64(1), Value::from_bool(true)}))),
            "[1,true]");
  EXPECT_EQ(event_text(error(4, 0, "Timeout")), "error: Timeout");
  Event found = NetworkDiscoveryEvent{ItemId::network_discovery_rule(5), asio::ip::make_address("::1"),
                                      Value::from_bool(true)};
  EXPECT_EQ(event_text(found), "found ::1: true");
}

TEST(DemoLatestText, TimesCarryTheirUnitAndCertificatesTheirExpiry) {
  const std::string certificate =
      R"({"x509":{"version":2,"serial":"0a","signature_algorithm":"1.2.840.113549.1.1.11","issuer":"CN=demo",)"
      R"("not_before":{"value":"Mar  1 08:05:09 2025 +00:00","timestamp":1740816309},)"
      R"("not_after":{"value":"Mar  1 08:05:09 2026 +00:00","timestamp":1772352309},"subject":"CN=demo",)"
      R"("public_key_algorithm":"1.2.840.10045.2.1","alternative_names":["demo.localhost"]},)"
      R"("result":{"value":"valid-but-self-signed","message":""}})";
  struct Case {
    SourceType kind;
    Event event;
    std::string text;
  };
  const Case cases[] = {
      {SourceType::IcmpPingTime, value(1, 0, Value::from_f64(1.8250000000000002)), "1.825 ms"},
      {SourceType::IcmpPingTime, value(1, 0, Value::from_f64(0.0456)), "0.046 ms"},
      {SourceType::TcpServicePerf, value(1, 0, Value::from_f64(0.002)), "0.002 s"},
      {SourceType::WebCertificate, value(1, 0, Value::from_string(certificate)),
       "valid-but-self-signed, expires Mar  1 08:05:09 2026 +00:00"},
      // Anything else as the event lines show it.
      {SourceType::WebCertificate, value(1, 0, Value::from_string("not json")), "not json"},
      {SourceType::IcmpPingTime, error(1, 0, "Request timeout for icmp_seq 1"),
       "error: Request timeout for icmp_seq 1"},
      {SourceType::External, value(1, 0, Value::from_f64(0.5)), "0.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(latest_text(c.kind, c.event), c.text) << c.text;

  // The table keeps the expiry whole: it is the part that matters.
  DemoLog log({{ItemId::item(1), "web certificate", SourceType::WebCertificate, 10}});
  log.record(value(1, 0, Value::from_string(certificate)), at(0), false);
  EXPECT_NE(log.table().find("expires Mar  1 08:05:09 2026 +00:00\n"), std::string::npos) << log.table();
}

// An event line shows a value as the table does, and both show the same.
TEST(DemoLatestText, EventLinesAndTheTableShowOneForm) {
  DemoLog log({{ItemId::item(1), "ping time ::1", SourceType::IcmpPingTime, 5}});
  const std::string line = log.record(value(1, 0, Value::from_f64(0.046000000000000006)), at(0), false);
  EXPECT_TRUE(line.ends_with(" 0.046 ms")) << line;
  EXPECT_NE(log.table().find("  0.046 ms\n"), std::string::npos) << log.table();
}

// A device's answer often ends with a blank: shown as it stands it would
// push the cache note after it out of line.
TEST(DemoLatestText, BlanksAtTheEndsOfAValueAreNotShown) {
  DemoLog log({{ItemId::item(1), "telnet show uptime", SourceType::Telnet, 5}});
  const std::string line = log.record(value(1, 0, Value::from_string(" up 4 seconds \r\n")), at(1), true);
  EXPECT_NE(line.find("Telnet          up 4 seconds   [from the cache, made "), std::string::npos) << line;
  EXPECT_NE(log.table().find("  up 4 seconds\n"), std::string::npos) << log.table();
}

// A discovery result carries no time: a cached one says after which result
// time it was made, from the order the agent sends its cache in.
TEST(DemoLatestText, CachedDiscoveryResultsSayAfterWhichTimeTheyWereMade) {
  DemoLog log({{ItemId::item(1), "ping", SourceType::IcmpPing, 5},
               {ItemId::network_discovery_rule(5), "discover", SourceType::IcmpPing, 10}});
  auto found = [](const char* address) -> Event {
    return NetworkDiscoveryEvent{ItemId::network_discovery_rule(5), asio::ip::make_address(address),
                                 Value::from_bool(true)};
  };
  log.session_started(at(0));
  log.record(value(1, 0, Value::from_bool(true)), at(0), false);
  log.record(value(1, 5, Value::from_bool(true)), at(5), false);
  EXPECT_EQ(log.record(found("127.0.0.1"), at(5), false).find("[from the cache"), std::string::npos);

  log.session_started(at(30));
  // Cached first: made after the newest result of the session before.
  EXPECT_TRUE(
      log.record(found("127.0.0.2"), at(30), true).ends_with("[from the cache, made after 08:00:05]"));
  EXPECT_TRUE(log.record(value(1, 15, Value::from_bool(true)), at(30), true)
                  .ends_with("[from the cache, made 08:00:15]"));
  EXPECT_TRUE(
      log.record(found("127.0.0.3"), at(30), true).ends_with("[from the cache, made after 08:00:15]"));

  // A session that resends the cache again starts from the results
  // delivered live before it, not from the resend that failed.
  log.session_started(at(40));
  EXPECT_TRUE(
      log.record(found("127.0.0.2"), at(40), true).ends_with("[from the cache, made after 08:00:05]"));
  log.record(value(1, 40, Value::from_bool(true)), at(40), false);
  EXPECT_TRUE(
      log.record(found("127.0.0.3"), at(40), true).ends_with("[from the cache, made after 08:00:05]"));
}

TEST(DemoLatestText, TheTableSaysWhoEvaluatesAnExpression) {
  auto expr = Expr::parse("20 * 2 + 1 > 40");
  ASSERT_TRUE(expr.has_value());
  DemoLog log({{ItemId::item(1), "calculated", SourceType::Calculated, 5}});
  log.record(ExprEvent{ItemId::item(1), std::nullopt, at(0), std::make_shared<const Expr>(*expr)}, at(0),
             false);
  const std::string table = log.table();
  EXPECT_NE(table.find(expr->display()), std::string::npos) << table;
  EXPECT_NE(table.find("the server evaluates it"), std::string::npos) << table;
  DemoLog other({{ItemId::item(1), "a", SourceType::External, 5}});
  EXPECT_EQ(other.table().find("evaluates"), std::string::npos) << other.table();
}

TEST(DemoGaps, FindsMissingRunsAndToleratesTheTick) {
  struct Case {
    const char* name;
    std::vector<double> stamps;
    std::vector<std::size_t> missing;  // per gap found
  };
  const Case cases[] = {
      {"regular", {0, 5, 10, 15}, {}},
      {"tick and run-length jitter", {0, 6, 10.2, 16.4, 20}, {}},
      {"unsorted input", {10, 0, 5, 15}, {}},
      {"one run missing", {0, 5, 15, 20}, {1}},
      {"one missing, results late and early", {0, 5.8, 15.1, 20}, {1}},
      {"three runs missing", {0, 20, 25}, {3}},
      {"two gaps", {0, 10, 15, 30}, {1, 2}},
      {"a single result", {3}, {}},
  };
  for (const auto& c : cases) {
    std::vector<DateTime> stamps;
    for (double s : c.stamps) stamps.push_back(at(s));
    auto gaps = find_gaps(ItemId::item(1), stamps, 5);
    std::vector<std::size_t> missing;
    for (const auto& g : gaps) missing.push_back(g.count);
    EXPECT_EQ(missing, c.missing) << c.name;
  }
}

TEST(DemoLogAccount, TellsLossAtTheCutFromLossElsewhere) {
  DemoLog log({{ItemId::item(1), "a", SourceType::IcmpPing, 5},
               {ItemId::item(2), "b", SourceType::Http, 5},
               {ItemId::item(3), "c", SourceType::Snmp, 5}});
  log.link_cut(at(21));
  // a: the run at 20 s, written just before the cut, is lost in flight.
  for (double s : {0, 5, 10, 15, 25, 30}) log.record(value(1, s, Value::from_i64(1)), at(s), false);
  // b: a run lost long before the cut counts as a real loss.
  for (double s : {0, 10, 15, 20, 25, 30}) log.record(value(2, s, Value::from_i64(1)), at(s), false);
  // c: only errors, never a value.
  log.record(error(3, 1, "Timeout"), at(1), false);

  Summary s = log.summary();
  EXPECT_EQ(s.delivered, 13u);
  EXPECT_EQ(s.lost_in_flight, 1u);
  EXPECT_EQ(s.lost, 1u);
  EXPECT_EQ(s.silent_items, std::vector<std::string>{"c"});
  EXPECT_FALSE(s.ok());
  const std::string json = log.summary_json();
  EXPECT_NE(json.find(R"("lost":1)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("ok":false)"), std::string::npos) << json;

  // A run lost at the cut alone is a fault too.
  DemoLog at_cut({{ItemId::item(1), "a", SourceType::IcmpPing, 5}});
  at_cut.link_cut(at(21));
  for (double s : {0, 5, 10, 15, 25, 30}) at_cut.record(value(1, s, Value::from_i64(1)), at(s), false);
  EXPECT_EQ(at_cut.summary().lost_in_flight, 1u);
  EXPECT_FALSE(at_cut.summary().ok());
}

// The item that fails on purpose is doing its job when it reports errors;
// it is silent when it reports nothing of the kind.
TEST(DemoLogAccount, AnItemThatFailsOnPurposeCountsItsErrors) {
  DemoItem failing{ItemId::item(1), "closed port", SourceType::TcpServicePerf, 5, true};
  {
    DemoLog log({failing});
    const std::string refused =
        "HTTP error: error sending request for url (http://127.0.0.1:40000/): Failed to connect to 127.0.0.1 "
        "port 40000 after 0 ms: Couldn't connect to server";
    for (double s : {0, 5, 10}) log.record(error(1, s, refused), at(s), false);
    Summary s = log.summary();
    EXPECT_TRUE(s.ok()) << log.summary_json();
    // The table stays within 120 columns; a long error loses its middle and
    // keeps its start and its reason.
    const std::string table = log.table();
    for (std::size_t at = 0, end; (end = table.find('\n', at)) != std::string::npos; at = end + 1)
      EXPECT_LE(end - at, 120u) << table.substr(at, end - at);
    const auto cell = table.find("error: HTTP error:");
    ASSERT_NE(cell, std::string::npos) << table;
    EXPECT_NE(table.find("...", cell), std::string::npos) << table;
    EXPECT_NE(table.find(" ms: Couldn't connect to server\n", cell), std::string::npos) << table;
  }
  {
    DemoLog log({failing});
    log.record(value(1, 0, Value::from_f64(0.001)), at(0), false);
    EXPECT_EQ(log.summary().silent_items, std::vector<std::string>{"closed port"});
  }
}

// A run too short for the agent to reconnect ends with events in its cache:
// they are counted as such, in the one account line, and as produced.
TEST(DemoLogAccount, EventsLeftInTheAgentsCacheAreCountedAsSuch) {
  DemoLog log({{ItemId::item(1), "a", SourceType::External, 5}});
  log.link_cut(at(12));
  log.link_back(at(20));
  for (double s : {0, 5, 10}) log.record(value(1, s, Value::from_i64(1)), at(s), false);
  std::string account = account_text(log.summary());
  EXPECT_EQ(account.find("still in"), std::string::npos) << account;  // the cache was not looked at

  log.left_in_agent_cache(29);
  const Summary s = log.summary();
  EXPECT_EQ(s.left_in_agent_cache, 29u);
  account = account_text(s);
  EXPECT_EQ(account.find('\n'), std::string::npos) << account;
  EXPECT_NE(account.find("delivered 3, of them 0 from the agent's cache; 29 still in the agent's cache"),
            std::string::npos)
      << account;
  EXPECT_NE(account.find("produced 32 "), std::string::npos) << account;
  EXPECT_NE(account.find("lost at the cut 0, lost elsewhere 0"), std::string::npos) << account;
  EXPECT_NE(log.summary_json().find(R"("left_in_agent_cache":29)"), std::string::npos) << log.summary_json();

  // No session began after the link came back: the notes say the run ended first.
  log.session_started(at(0));
  EXPECT_TRUE(log.summary().ended_before_reconnection);
  EXPECT_NE(account_notes(log.summary()).find("ended before the agent reconnected"), std::string::npos);
  log.session_started(at(24));
  EXPECT_FALSE(log.summary().ended_before_reconnection);
  EXPECT_EQ(account_notes(log.summary()).find("ended before"), std::string::npos);
}

TEST(DemoLogAccount, CachedEventsFillTheCutAndKeepTheNewestLatest) {
  DemoLog log({{ItemId::item(1), "a", SourceType::External, 5}});
  log.link_cut(at(12));
  log.link_back(at(20));
  for (double s : {0, 5, 10}) log.record(value(1, s, Value::from_i64(static_cast<int64_t>(s))), at(s), false);
  // The session after the cut: the live run at 30 s happens to arrive
  // before the cache is through; the cached runs must not replace it.
  log.record(value(1, 30, Value::from_i64(30)), at(30.1), false);
  std::string line;
  for (double s : {15, 20, 25})
    line = log.record(value(1, s, Value::from_i64(static_cast<int64_t>(s))), at(30.2), true);
  EXPECT_NE(line.find("from the cache"), std::string::npos) << line;

  Summary s = log.summary();
  EXPECT_EQ(s.cached, 3u);
  EXPECT_EQ(s.lost + s.lost_in_flight, 0u);
  EXPECT_TRUE(s.ok());
  const std::string table = log.table();
  EXPECT_NE(table.find(" 30\n"), std::string::npos) << table;
}

}  // namespace
}  // namespace va::demo
