/*
 * Tests how each probe kind's argument struct is read from an Object by from_args, how it renders
 * its templates against a VarScope, and how a kind is wired into a SourceFactory. The fixture puts
 * variables h and c into group 1 of a VarStore and scopes over the tree {1}, so "{h}" renders to
 * "host1" and "{c}" to "uptime". The tests cover template expansion, wrong-typed or absent fields
 * falling back to defaults, enumeration failures with what they print, and integer truncation. The
 * last test swaps the Telnet entry of a factory, runs a source into a channel, and then puts the
 * previous entry back.
 */
#include <gtest/gtest.h>

#include <functional>

#include "collector/src/kinds/external/args.hpp"
#include "collector/src/kinds/http/args.hpp"
#include "collector/src/kinds/icmp/args.hpp"
#include "collector/src/kinds/ssh/args.hpp"
#include "collector/src/kinds/tcp_service/args.hpp"
#include "collector/src/kinds/telnet/args.hpp"
#include "collector/src/kinds/web_certificate/args.hpp"
#include "collector/src/source/wired.hpp"

namespace va {
namespace {

Object args(std::vector<std::pair<Text, Value>> pairs) {
  return Object::from_pairs(std::move(pairs));
}
Value str(std::string_view s) {
  return Value::from_string(s);
}

// Members are initialised in declaration order, so store and tree exist before scope is built from
// them. The constructor body fills group 1 only after scope exists, and the renders in the tests
// still see those variables.
class KindArgs : public ::testing::Test {
 protected:
  KindArgs() { store.add_group(1, args({{"h", str("host1")}, {"c", str("uptime")}})); }
  VarStore store;
  std::vector<int64_t> tree{1};
  VarScope scope{store, tree};
};

// Both cmd and every element of args are templates. The integer element shows that an element
// which is not text renders as an empty string rather than failing the read.
TEST_F(KindArgs, ExternalReadsAndRendersEveryTemplate) {
  auto a = ExternalArgs::from_args(args(
      {{"cmd", str("run {c}")}, {"args", Value::from_vec({str("-h"), str("{h}"), Value::from_i64(3)})}}));
  ASSERT_TRUE(a);
  auto r = a->render(scope);
  EXPECT_EQ(r.cmd.view(), "run uptime");
  ASSERT_EQ(r.args.size(), 3u);
  EXPECT_EQ(r.args[1].view(), "host1");
  EXPECT_EQ(r.args[2].view(), "");  // a non-text element is the empty template
  // When cmd is not text and args is not an array, both fall back to empty, and from_args still
  // returns a value.
  auto none = ExternalArgs::from_args(args({{"cmd", Value::from_i64(1)}, {"args", str("x")}}));
  EXPECT_EQ(none->cmd.view(), "");
  EXPECT_TRUE(none->args.empty());
}

// This test is table-driven. An absent or non-text field counts as a bad field type and prints
// "Bad type for arg <name>". Text that names no variant is an enum_parse error and prints nothing.
// Matching is case-sensitive: "get" fails while "Head" is accepted.
TEST_F(KindArgs, EnumerationFieldsFailAsTheirKindsSay) {
  // Each case: the reader's failure (none for a success) and what it printed.
  auto run = [](auto read) {
    ::testing::internal::CaptureStdout();
    auto r = read();
    auto printed = ::testing::internal::GetCapturedStdout();
    // A success maps to nullopt, so success and failure cases compare against the same column of
    // the table.
    return std::pair{r ? std::optional<FieldError>() : std::optional<FieldError>(r.error()), printed};
  };
  const std::vector<
      std::tuple<const char*, std::function<std::pair<std::optional<FieldError>, std::string>()>,
                 std::optional<FieldError>, std::string>>
      cases = {
          {"http method absent", [&] { return run([] { return HttpArgs::from_args({}); }); },
           FieldError::bad_field_type(), "Bad type for arg method\n"},
          {"http method number",
           [&] { return run([] {
                   return HttpArgs::from_args(args({{"method", Value::from_i64(1)}}));
                 }); },
           FieldError::bad_field_type(), "Bad type for arg method\n"},
          {"http method lower case",
           [&] { return run([] {
                   return HttpArgs::from_args(args({{"method", str("get")}}));
                 }); },
           FieldError::enum_parse(), ""},
          {"http method",
           [&] { return run([] {
                   return HttpArgs::from_args(args({{"method", str("Head")}}));
                 }); },
           std::nullopt, ""},
          {"service absent", [&] { return run([] { return TcpServiceArgs::from_args({}); }); },
           FieldError::bad_field_type(), "Bad type for arg service\n"},
          {"service unknown",
           [&] { return run([] {
                   return TcpServiceArgs::from_args(args({{"service", str("Gopher")}}));
                 }); },
           FieldError::enum_parse(), ""},
          {"service",
           [&] { return run([] {
                   return TcpServiceArgs::from_args(args({{"service", str("Https")}}));
                 }); },
           std::nullopt, ""},
      };
  // The case name is streamed into each expectation, so a failure message says which row broke.
  for (const auto& [name, read, error, printed] : cases) {
    auto [got, out] = read();
    EXPECT_EQ(got, error) << name;
    EXPECT_EQ(out, printed) << name;
  }
}

// Worked values: 65537 is 0x10001, and its low 16 bits give 1. -1 read as 16-bit unsigned is
// 65535. An interval given as a float is not taken, so the default 1000 stays. The timeout is
// absent and defaults to 10.
TEST_F(KindArgs, IntegerFieldsKeepLowBitsOrTakeTheirDefaults) {
  auto ping = IcmpPing::from_args(args({{"packets", Value::from_i64(65537)},
                                        {"size", Value::from_i64(-1)},
                                        {"interval", Value::from_f64(5.0)}}));
  EXPECT_EQ(ping->packets, 1);
  EXPECT_EQ(ping->size, 65535);
  EXPECT_EQ(ping->interval, 1000u);
  EXPECT_EQ(ping->timeout, 10u);
  EXPECT_EQ(IcmpPingTime::from_args({})->timeout, 60u);
  EXPECT_EQ(TelnetArgs::from_args({})->port, 23);
  // Ssh has no default port; an absent port stays nullopt, unlike Telnet's 23 and the certificate
  // kind's 443.
  EXPECT_EQ(SshArgs::from_args({})->port, std::nullopt);
  auto web = WebCertificateArgs::from_args(args({{"address", str("{h}")}, {"port", Value::from_i64(8443)}}));
  EXPECT_EQ(web->port, 8443);
  // The address field is kept as plain text, so render passes "{h}" through without looking it up.
  EXPECT_EQ(web->render(scope).address.view(), "{h}");  // not a template
  EXPECT_EQ(web->domain, std::nullopt);
  EXPECT_EQ(WebCertificateArgs::from_args({})->port, 443);
}

TEST_F(KindArgs, RendersExpandTheTemplateFields) {
  auto ssh = SshArgs::from_args(args({{"host", str("{h}")},
                                      {"command", str("{c}")},
                                      {"discover_ip_ranges", Value::from_vec({str("{h}/24")})}}))
                 ->render(scope);
  EXPECT_EQ(ssh.host->view(), "host1");
  EXPECT_EQ(ssh.command.view(), "uptime");
  EXPECT_EQ((*ssh.discover_ip_ranges)[0].view(), "host1/24");

  auto tcp = TcpServiceArgs::from_args(
                 args({{"service", str("Ssh")}, {"ip", str("{h}")}, {"port", Value::from_i64(22)}}))
                 ->render(scope);
  EXPECT_EQ(tcp.ip->view(), "host1");
  EXPECT_EQ(tcp.port, 22);
  EXPECT_EQ(tcp.service, NetService::Ssh);

  auto http = HttpArgs::from_args(
                  args({{"method", str("Post")},
                        {"url", str("http://{h}/")},
                        {"headers", Value::from_vec({Value::from_vec({str("X"), str("{c}")}), str("bad")})},
                        {"body", str("{c}")}}))
                  ->render(scope);
  EXPECT_EQ(http.url.view(), "http://host1/");
  // The malformed element still produces an entry, with an empty name, so the header count stays
  // 2.
  ASSERT_EQ(http.headers->size(), 2u);
  EXPECT_EQ((*http.headers)[0].second.view(), "uptime");
  EXPECT_EQ((*http.headers)[1].first.view(), "");
  EXPECT_EQ(http.body->view(), "uptime");

  auto telnet = TelnetArgs::from_args(args({{"host", str("{h}")}, {"cmd", str("{c}")}}))->render(scope);
  EXPECT_EQ(telnet.host->view(), "host1");
  EXPECT_EQ(telnet.cmd.view(), "uptime");
}

// A run function as a probe module would provide it.
std::expected<void, SourceError> record_telnet(TelnetArgs a, const VarScope&, MessageEmitter emitter) {
  // An empty command gives an I/O error. This is the path taken by the unrendered source created
  // from empty args below.
  if (a.cmd.view().empty()) return std::unexpected(SourceError::io("no command"));
  emitter.emit_value(Value::from_string(std::string("ran ") + std::string(a.cmd.view())));
  return {};
}

// factory.set returns the entry it replaces. That entry is restored at the end, and the final
// create then fails, which shows a plain SourceFactory has no Telnet entry of its own.
TEST_F(KindArgs, WiredKindsGoThroughTheFactory) {
  SourceFactory factory;
  auto previous = factory.set(SourceType::Telnet, wire_kind<TelnetArgs>(&record_telnet));
  // create keeps the arguments unrendered; render(scope) expands "{c}" before run sees them.
  auto source = factory.create(SourceType::Telnet, args({{"cmd", str("{c}")}}));
  ASSERT_TRUE(source);
  auto [tx, rx] = async::channel<SchedulerMessage>();
  ASSERT_TRUE(source->render(scope).run(scope, MessageEmitter(ItemId::item(1), std::nullopt, tx)));
  // try_recv does not wait, so this expects run to have queued its event before returning.
  auto event = rx.try_recv();
  ASSERT_TRUE(event);
  auto e = std::move(*event).into_event();
  ASSERT_TRUE(e && e->get_if<ValueEvent>());
  EXPECT_EQ(e->get_if<ValueEvent>()->value.as_str(), "ran uptime");
  // Running without render leaves cmd empty, because the args object is empty, so record_telnet
  // returns its "no command" error.
  auto unrendered = factory.create(SourceType::Telnet, {});
  EXPECT_EQ(
      std::move(*unrendered).run(scope, MessageEmitter(ItemId::item(1), std::nullopt, tx)).error().display(),
      "I/O error: no command");
  factory.set(SourceType::Telnet, std::move(previous));
  EXPECT_FALSE(factory.create(SourceType::Telnet, {}));
}

}  // namespace
}  // namespace va
