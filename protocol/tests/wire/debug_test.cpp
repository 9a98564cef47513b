#include <gtest/gtest.h>

#include "protocol/src/wire/debug.hpp"
#include "protocol/tests/wire/wire_test_util.hpp"

namespace va::wire {
namespace {

DateTime noon_2024_05_01() {
  return DateTime(static_cast<int32_t>(days_from_civil({2024, 5, 1})), 12 * 3600, 0);
}

TEST(WireDebug, PlainForms) {
  struct Case {
    Message message;
    const char* text;
  };
  const Case cases[] = {
      {msg::Ping{}, "Ping"},
      {msg::ScheduleItem{ItemId::item(42), SourceType::Snmp, {}, {3, -1}, 60},
       "ScheduleItem { id: Item(42), source_type: Snmp, source_args: {}, config_tree: [3, -1], "
       "run_interval_secs: 60 }"},
      {msg::SetItemInterval{ItemId::item(42), 300}, "SetItemInterval(Item(42), 300)"},
      {msg::AddConfig{7, Object::from_pairs({{"a", Value::from_i64(1)}})},
       "AddConfig(7, {\"a\": Integer(1)})"},
      {msg::Event{SkipEvent{ItemId::item(5)}}, "Event(Skip(Item(5)))"},
      {msg::DateTime{noon_2024_05_01()}, "DateTime(2024-05-01T12:00:00Z)"},
      {msg::Error{"Not \"found\"\n"}, "Error(\"Not \\\"found\\\"\\n\")"},
      {msg::UpdateItemSource{ItemId::none(), SourceType::Lua, {}}, "UpdateItemSource(None, Lua, {})"},
      {msg::TestSource{SourceType::Http, {}, {}, {1}},
       "TestSource { source_type: Http, source_args: {}, map: {}, config_tree: [1] }"},
      {msg::AgentAnnounce{"u", {"10.0.0.1"}, "h", "1.0.28", "windows", "10 (19045)", "x86_64"},
       "AgentAnnounce { uuid: \"u\", addresses: [\"10.0.0.1\"], hostname: \"h\", version: \"1.0.28\", "
       "os_type: \"windows\", os_version: \"10 (19045)\", cpu_arch: \"x86_64\" }"},
      {msg::Events{{va::Event(ValueEvent{ItemId::item(1), std::nullopt, noon_2024_05_01(), Value::from_i64(3),
                                         std::nullopt}),
                    va::Event(NetworkDiscoveryEvent{ItemId::item(2), asio::ip::make_address("::1"),
                                                    Value::from_bool(true)})}},
       "Events([Value(ValueEvent { origin_id: Item(1), identifier: None, timestamp: 2024-05-01T12:00:00Z, "
       "value: Integer(3), metadata: None }), NetworkDiscovery(NetworkDiscoveryEvent { origin_id: Item(2), "
       "ip_addr: ::1, value: Boolean(true) })])"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug(c.message, DebugMode::Plain), c.text);
  EXPECT_EQ(debug(Packet{std::nullopt, msg::Ping{}}), "Packet { id: None, payload: Ping }");
  EXPECT_EQ(debug(Packet{7, msg::Pong{}}), "Packet { id: Some(7), payload: Pong }");
}

TEST(WireDebug, MaskedFormsHideSecretsAtAnyDepth) {
  struct Case {
    const char* name;
    Value args;
    const char* masked;
  };
  auto s = [](const char* t) { return Value::from_string(t); };
  const Case cases[] = {
      {"password and community in any case",
       Value::from_pairs({{"Password", s("p1")}, {"snmp.COMMUNITY", s("public")}, {"host", s("h")}}),
       "{\"Password\": ***, \"host\": String(\"h\"), \"snmp.COMMUNITY\": ***}"},
      {"nested maps inside arrays",
       Value::from_pairs(
           {{"list", Value::from_vec({Value::from_pairs({{"db_password", Value::from_i64(5)}})})}}),
       "{\"list\": Array([Object({\"db_password\": ***})])}"},
      {"a secret key hides a whole sub-map",
       Value::from_pairs({{"community", Value::from_pairs({{"a", s("x")}})}}), "{\"community\": ***}"},
      {"secret, token and passphrase",
       Value::from_pairs({{"client_secret", s("a")}, {"AuthToken", s("b")}, {"priv_passphrase", s("c")}}),
       "{\"AuthToken\": ***, \"client_secret\": ***, \"priv_passphrase\": ***}"},
      {"header pairs",
       Value::from_pairs({{"headers", Value::from_vec({Value::from_vec({s("Authorization"), s("Bearer x")}),
                                                       Value::from_vec({s("cookie"), s("sid=1")}),
                                                       Value::from_vec({s("Accept"), s("*/*")})})}}),
       "{\"headers\": Array([Array([String(\"Authorization\"), ***]), Array([String(\"cookie\"), ***]), "
       "Array([String(\"Accept\"), String(\"*/*\")])])}"},
      {"header names as map keys", Value::from_pairs({{"Proxy-Authorization", s("Basic eA==")}}),
       "{\"Proxy-Authorization\": ***}"},
      {"user-info of urls",
       Value::from_pairs({{"url", s("see https://bob:pw@example.com:8443/x?y and ftp://h/")}}),
       "{\"url\": String(\"see https://***@example.com:8443/x?y and ftp://h/\")}"},
      {"nothing secret", Value::from_pairs({{"port", Value::from_i64(161)}, {"oid", s("1.3.6")}}),
       "{\"oid\": String(\"1.3.6\"), \"port\": Integer(161)}"},
  };
  for (const auto& c : cases) {
    const Object& args = *c.args.as_object();
    EXPECT_EQ(masked_debug(args), c.masked) << c.name;
    auto item = debug(Message(msg::ScheduleItem{ItemId::item(1), SourceType::Snmp, args, {}, 60}));
    EXPECT_NE(item.find(c.masked), std::string::npos) << c.name << ": " << item;
    // The plain form and the bytes keep every value.
    auto plain =
        debug(Message(msg::ScheduleItem{ItemId::item(1), SourceType::Snmp, args, {}, 60}), DebugMode::Plain);
    EXPECT_EQ(plain.find("***"), std::string::npos) << c.name;
  }
}

TEST(WireDebug, MaskingReachesEveryMapOfEveryMessage) {
  Object secret = Object::from_pairs({{"password", Value::from_string("hunter2")}});
  Value secret_value = Value::from_object(secret);
  EventMetadata metadata{{"token", Value::from_string("hunter2")}};
  const Message messages[] = {
      msg::TestSource{SourceType::Ssh, secret, Object(), {}},
      msg::TestSource{SourceType::Ssh, Object(), secret, {}},
      msg::AddConfig{1, secret},
      msg::UpdateItemSource{ItemId::item(1), SourceType::Ssh, secret},
      msg::Event{ValueEvent{ItemId::item(1), std::nullopt, noon_2024_05_01(), secret_value, metadata}},
      msg::Event{ErrorEvent{ItemId::item(1), std::nullopt, noon_2024_05_01(), Text("x"), metadata}},
      msg::Event{SetSourceArgsEvent{ItemId::item(1), {"auth", "password"}, Value::from_string("hunter2")}},
      msg::Event{ExternalEvent{"e", "t", 1, std::nullopt, noon_2024_05_01(), secret}},
      msg::Events{{va::Event(ItemDiscoveryEvent{ItemId::item_discovery_rule(1), secret_value})}},
      msg::Error{"GET http://admin:hunter2@10.0.0.1/ failed"},
  };
  for (const auto& m : messages) {
    EXPECT_EQ(debug(m).find("hunter2"), std::string::npos) << debug(m);
    EXPECT_NE(debug(m, DebugMode::Plain).find("hunter2"), std::string::npos) << debug(m);
  }
  // "{}" of a packet or message in a log record is the masked form.
  Packet p{std::nullopt, msg::AddConfig{1, secret}};
  EXPECT_EQ(fmt::format("{}", p), "Packet { id: None, payload: AddConfig(1, {\"password\": ***}) }");
  EXPECT_EQ(fmt::format("{}", p.payload), "AddConfig(1, {\"password\": ***})");
}

TEST(WireDebug, UrlUserInfo) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"http://user:pass@host/path", "http://***@host/path"},
      {"ws://u@[::1]:80", "ws://***@[::1]:80"},
      {"a@b://x", "a@b://x"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"https://host/path@not-user-info", "https://host/path@not-user-info"},
      {"x https://a:b@c@d/e", "x https://***@d/e"},
      {"://user@host", "://user@host"},
      {"two http://a@h1 http://b@h2", "two http://***@h1 http://***@h2"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_url_userinfo(c.in), c.out) << c.in;
}

// A packet may carry megabytes: its record shows a long text's start and its
// length, wherever the text sits, and the cut leaves no secret and no broken
// character behind. The plain form keeps every byte.
TEST(WireDebug, LongTextsShowTheirStartAndLength) {
  const std::string a1024(1024, 'a');
  auto value_event = [](std::string text) {
    return Message(
        msg::Event{ValueEvent{ItemId::item(1), std::nullopt, noon_2024_05_01(),
                              Value::from_vec({Value::from_string(std::move(text))}), std::nullopt}});
  };
  struct Case {
    const char* name;
    Message message;
    std::string shown;  // what the masked form holds
  };
  const Case cases[] = {
      {"a text of the limit prints whole", msg::Error{a1024}, "Error(\"" + a1024 + "\")"},
      {"one byte more is cut", msg::Error{a1024 + "b"}, "Error(\"" + a1024 + "\"... (1025 bytes))"},
      {"a value inside an event", value_event(std::string(9u << 20, 'x')),
       "value: Array([String(\"" + std::string(1024, 'x') + "\"... (9437184 bytes))])"},
      {"user-info across the cut is masked",
       msg::Error{std::string(1010, 'a') + " http://bob:hunter2@h/" + a1024},
       "Error(\"" + std::string(1010, 'a') + " http://***@h/\"... (2056 bytes))"},
      {"a character across the cut is left out", msg::Error{std::string(1023, 'a') + "\u00e9" + a1024},
       "Error(\"" + std::string(1023, 'a') + "\"... (2049 bytes))"},
  };
  for (const auto& c : cases) {
    const std::string masked = debug(c.message);
    EXPECT_NE(masked.find(c.shown), std::string::npos) << c.name << ": " << masked.substr(0, 200);
    EXPECT_LT(masked.size(), 1500u) << c.name;
    EXPECT_EQ(masked.find("hunter2"), std::string::npos) << c.name;
    EXPECT_EQ(masked.find("\\x"), std::string::npos) << c.name;
    const std::string plain = debug(c.message, DebugMode::Plain);
    EXPECT_EQ(plain.find("..."), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace va::wire
