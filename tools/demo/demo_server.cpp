// demo_server: the server node of the demo. Registers with the relay given
// by --relay (or VARAGENT_RELAY_URL), prints "node <id>" when ready, and on
// every session from an agent sends the configuration groups and one item of
// each kind that can run here, against the peers named in the --peers file
// (a JSON object written by scripts/demo.sh; an item whose peer is missing
// is left out and said so); with --every-module also one Lua item per script
// module. It prints one line per event and, every
// --table seconds when something has changed, the latest value of every
// item; every packet the agent sends goes to the --packets file in the
// packet printer's (masked) form.
//
// SIGUSR1 marks the moment the link is cut and SIGUSR2 its return, so that
// events resent from the agent's cache can be told from losses. SIGINT or
// SIGTERM end it: it prints the account (delivered, cached, left in the
// agent's cache file named by --agent-cache, lost) and writes it as JSON to
// the --summary file; the exit status is 0 either way.
#include <CLI/CLI.hpp>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "core/src/value/json.hpp"
#include "protocol/src/wire/debug.hpp"
#include "tools/demo/demo_report.hpp"
#include "tools/testserver/test_server.hpp"

namespace {

namespace msg = va::wire::msg;
using va::ItemId;
using va::SourceType;
using va::Value;

Value text(std::string_view s) {
  return Value::from_string(s);
}
Value integer(int64_t v) {
  return Value::from_i64(v);
}
Value texts(std::vector<std::string> items) {
  va::Array out;
  for (auto& s : items) out.push_back(Value::from_string(std::move(s)));
  return Value::from_vec(std::move(out));
}

va::Object object(std::vector<std::pair<std::string, Value>> pairs) {
  std::vector<std::pair<va::Text, Value>> out;
  for (auto& [k, v] : pairs) out.emplace_back(va::Text(k), std::move(v));
  return va::Object::from_pairs(std::move(out));
}

// The peers scripts/demo.sh started: ports and the accounts of their demo
// users. A missing key means the peer did not start.
class Peers {
 public:
  explicit Peers(va::Object values) : values_(std::move(values)) {}
  std::optional<int64_t> port(std::string_view key) const {
    const Value* v = values_.find(key);
    return v ? v->as_i64() : std::nullopt;
  }
  std::optional<std::string> text(std::string_view key) const {
    const Value* v = values_.find(key);
    if (!v || !v->as_str()) return std::nullopt;
    return std::string(*v->as_str());
  }

 private:
  va::Object values_;
};

struct Plan {
  std::vector<va::demo::DemoItem> items;
  std::vector<va::wire::Packet> packets;
  std::vector<std::string> left_out;
};

// Configuration groups: 1 holds what every item shares, 2 the SNMP v2c
// settings, 3 the SNMP v3 settings.
Plan make_plan(const Peers& peers, uint32_t interval, bool every_module,
               std::optional<uint16_t> closed_port) {
  Plan plan;
  std::vector<va::wire::Packet> schedule;
  auto add = [&](ItemId id, std::string name, SourceType kind, va::Object args, std::vector<int64_t> groups,
                 uint32_t every) {
    plan.items.push_back({id, std::move(name), kind, every});
    schedule.push_back(
        {std::nullopt, msg::ScheduleItem{id, kind, std::move(args), std::move(groups), every}});
  };
  const uint32_t slow = interval * 2;

  plan.packets.push_back({std::nullopt, msg::AddConfig{1, object({{"net.address", text("127.0.0.1")},
                                                                  {"net.timeout", integer(3)},
                                                                  {"http.timeout", integer(3)},
                                                                  {"external.timeout", integer(3)},
                                                                  {"lua.timeout", integer(5)},
                                                                  {"icmp.up.num_packets", integer(2)},
                                                                  {"icmp.up.interval_ms", integer(200)},
                                                                  {"icmp.up.timeout", integer(3)},
                                                                  {"icmp.time.num_packets", integer(3)},
                                                                  {"icmp.time.interval_ms", integer(200)},
                                                                  {"icmp.time.timeout", integer(3)},
                                                                  {"demo.base", integer(20)}})}});

  add(ItemId::item(1), "ping 127.0.0.1", SourceType::IcmpPing, object({{"target", text("127.0.0.1")}}), {1},
      interval);
  add(ItemId::item(2), "ping ::1", SourceType::IcmpPing, object({{"target", text("::1")}}), {1}, interval);
  add(ItemId::item(3), "ping time 127.0.0.1", SourceType::IcmpPingTime,
      object({{"target", text("127.0.0.1")}}), {1}, interval);
  add(ItemId::item(4), "ping time ::1", SourceType::IcmpPingTime, object({{"target", text("::1")}}), {1},
      interval);
  add(ItemId::network_discovery_rule(5), "discover 127.0.0.1-6", SourceType::IcmpPing,
      object({{"discover_ip_ranges", texts({"127.0.0.1-127.0.0.6"})}, {"packets", integer(1)}}), {1}, slow);

  if (auto port = peers.port("http_port")) {
    // The HTTP check asks for the root of "http://" and the host text as it
    // stands (the port argument is not used), so the port goes into the host.
    add(ItemId::item(6), "tcp service http", SourceType::TcpService,
        object({{"ip", text(fmt::format("127.0.0.1:{}", *port))}, {"service", text("Http")}}), {1}, interval);
    add(ItemId::item(8), "http status.json", SourceType::Http,
        object(
            {{"url", text(fmt::format("http://127.0.0.1:{}/status.json", *port))}, {"method", text("Get")}}),
        {1}, interval);
  } else {
    plan.left_out.push_back("TCP service and HTTP items (no HTTP server)");
  }
  if (auto port = peers.port("tls_port")) {
    add(ItemId::item(9), "web certificate", SourceType::WebCertificate,
        object(
            {{"address", text("127.0.0.1")}, {"port", integer(*port)}, {"domain", text("demo.localhost")}}),
        {1}, slow);
  } else {
    plan.left_out.push_back("web certificate (no TLS server)");
  }

  if (auto port = peers.port("ssh_port")) {
    add(ItemId::item(18), "ssh loadavg", SourceType::Ssh,
        object({{"host", text("127.0.0.1")},
                {"port", integer(*port)},
                {"username", text(peers.text("ssh_user").value_or(""))},
                {"password", text(peers.text("ssh_password").value_or(""))},
                {"command", text("cat /proc/loadavg")}}),
        {1}, interval);
    add(ItemId::item(19), "tcp service ssh", SourceType::TcpService,
        object({{"ip", text("127.0.0.1")}, {"port", integer(*port)}, {"service", text("Ssh")}}), {1},
        interval);
    add(ItemId::item(20), "tcp service ssh time", SourceType::TcpServicePerf,
        object({{"ip", text("127.0.0.1")}, {"port", integer(*port)}, {"service", text("Ssh")}}), {1},
        interval);
  } else {
    plan.left_out.push_back("SSH items (no sshd: it needs root and a private mount namespace)");
  }
  if (auto port = peers.port("telnet_port")) {
    add(ItemId::item(21), "telnet show uptime", SourceType::Telnet,
        object({{"host", text("127.0.0.1")}, {"port", integer(*port)}, {"cmd", text("show uptime")}}), {1},
        interval);
  } else {
    plan.left_out.push_back("telnet item (no telnet device)");
  }

  if (auto port = peers.port("snmp_port")) {
    plan.packets.push_back(
        {std::nullopt,
         msg::AddConfig{2, object({{"snmp.port", integer(*port)},
                                   {"snmp.version", integer(2)},
                                   {"snmp.timeout", integer(2)},
                                   {"snmp.community", text(peers.text("snmp_community").value_or(""))}})}});
    add(ItemId::item(10), "snmp v2c sysName", SourceType::Snmp,
        object({{"request_type", text("Get")}, {"oid", text("1.3.6.1.2.1.1.5.0")}}), {2, 1}, interval);
    add(ItemId::item(11), "snmp v2c walk ifTable", SourceType::Snmp,
        object({{"request_type", text("Walk")},
                {"walk_oids", Value::from_vec({texts({"descr", "1.3.6.1.2.1.2.2.1.2"}),
                                               texts({"mtu", "1.3.6.1.2.1.2.2.1.4"})})}}),
        {2, 1}, slow);
    if (peers.text("snmp_v3_user")) {
      // The SNMP kind sends version 3 requests as the user "user" without
      // authentication: its settings carry no v3 credentials.
      plan.packets.push_back({std::nullopt, msg::AddConfig{3, object({{"snmp.port", integer(*port)},
                                                                      {"snmp.version", integer(3)},
                                                                      {"snmp.timeout", integer(2)}})}});
      add(ItemId::item(16), "snmp v3 sysDescr", SourceType::Snmp,
          object({{"request_type", text("Get")}, {"oid", text("1.3.6.1.2.1.1.1.0")}}), {3, 1}, interval);
      add(ItemId::item(17), "snmp v3 walk ifTable", SourceType::Snmp,
          object({{"request_type", text("Walk")},
                  {"walk_oids", Value::from_vec({texts({"descr", "1.3.6.1.2.1.2.2.1.2"}),
                                                 texts({"speed", "1.3.6.1.2.1.2.2.1.5"})})}}),
          {3, 1}, slow);
    } else {
      plan.left_out.push_back("SNMP v3 items (snmpd has no v3 user)");
    }
  } else {
    plan.left_out.push_back("SNMP items (no snmpd)");
  }

  add(ItemId::item(13), "external uptime", SourceType::External,
      object({{"cmd", text("/bin/sh")}, {"args", texts({"-c", "cut -d' ' -f1 /proc/uptime"})}}), {1},
      interval);
  // The script reaches the HTTP server twice, through the http and the tcp
  // tables, reads the document with json, counts its runs in the store and
  // returns a table, which arrives as a map.
  if (auto port = peers.port("http_port")) {
    add(ItemId::item(14), "lua script", SourceType::Lua,
        object({{"script", text(fmt::format(R"(local page = http.get("http://127.0.0.1:{0}/status.json")
local doc = json.decode(page.body)
local conn = tcp.connect("127.0.0.1", {0}, 3)
tcp.send("HEAD /status.json HTTP/1.0\r\n\r\n")
local head = conn:read_str()
local runs = (store.get("runs") or 0) + 1
store.put("runs", runs)
return {{ host = system.hostname(), status = page.status, service = doc.service, checks = doc.checks,
         head = string.match(head, "^[^\r\n]*"), runs = runs }}
)",
                                            *port))}}),
        {1}, interval);
  } else {
    plan.left_out.push_back("Lua script (no HTTP server to reach)");
  }
  add(ItemId::item(15), "calculated", SourceType::Calculated,
      object({{"expr", text("{demo.base} * 2 + 1 > 40 and 10 / 4 < 3")}}), {1}, interval);

  if (every_module) {
    // One Lua item per script module, each a call that waits on its peer
    // where the module has one, so that a stop finds them in the middle of
    // their runs. A module whose peer is missing (or that cannot work here,
    // such as wmi) ends its run with an error, which is all these need.
    const int64_t http_port = peers.port("http_port").value_or(9);
    const int64_t snmp_port = peers.port("snmp_port").value_or(9);
    const std::string snmp_options =
        fmt::format("{{address = '127.0.0.1', snmpPort = {}, snmpCommunity = '{}', snmpTimeout = 2}}",
                    snmp_port, peers.text("snmp_community").value_or(""));
    const std::string ssh_options = fmt::format(
        "{{host = '127.0.0.1', port = {}, username = '{}', password = '{}', command = 'sleep 1; echo ok'}}",
        peers.port("ssh_port").value_or(9), peers.text("ssh_user").value_or(""),
        peers.text("ssh_password").value_or(""));
    const std::vector<std::pair<std::string, std::string>> scripts = {
        {"time uuid", "return time.now() .. ' ' .. uuid.uuid4()"},
        {"http", fmt::format("return http.get('http://127.0.0.1:{}/status.json').status", http_port)},
        {"tcp",
         fmt::format("local c = tcp.connect('127.0.0.1', {}, 3) tcp.send('HEAD / HTTP/1.0\\r\\n\\r\\n') "
                     "return c:read_str()",
                     http_port)},
        {"dns", "return dns.ping('127.0.0.1', 'example.test')"},
        {"ws", fmt::format("return ws.send_recv('ws://127.0.0.1:{}/', 'x')", http_port)},
        {"store registry cache",
         "store.put('runs', (store.get('runs') or 0) + 1) registry.put('r', 1) cache.put('c', 'v', 60) "
         "return cache.get('c') .. registry.get('r') .. store.get('runs')"},
        {"log json", "log.info('every module') return json.encode(json.decode('{\"a\": [1, 2]}'))"},
        {"process system", "return process.exec('sh', '-c', 'sleep 1; echo ok') .. system.hostname()"},
        {"ssh", "return ssh.exec(" + ssh_options + ")"},
        {"ping", "return ping.up('127.0.0.1') and ping.up('::1')"},
        {"snmp get", "return snmp.getex(" + snmp_options + ", '1.3.6.1.2.1.1.5.0')"},
        {"snmp walk", "return #snmp.walkex(" + snmp_options + ", '1.3.6.1.2.1.2.2.1.2')"},
        {"wmi", "return wmi.exec({}, 'select Name from Win32_Service')"},
    };
    int64_t id = 40;
    for (const auto& [name, script] : scripts) {
      add(ItemId::item(id++), "lua " + name, SourceType::Lua, object({{"script", text(script)}}), {1},
          interval);
    }
  }

  // One item fails on purpose, so that the output shows what an error looks
  // like: the timed HTTP check of a loopback port that refuses connections.
  if (closed_port) {
    add(ItemId::item(22), "closed port (fails)", SourceType::TcpServicePerf,
        object({{"ip", text(fmt::format("127.0.0.1:{}", *closed_port))}, {"service", text("Http")}}), {1},
        interval);
    plan.items.back().fails_on_purpose = true;
  } else {
    plan.left_out.push_back("the item that fails on purpose (no loopback port to hold)");
  }

  for (auto& p : schedule) plan.packets.push_back(std::move(p));
  return plan;
}

// A loopback TCP port that refuses every connection for as long as this
// process runs: bound, so that nothing else takes it, and never listening.
std::optional<uint16_t> hold_closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return ntohs(address.sin_port);  // the descriptor stays open until exit
}

// The events left in the agent's cache file: one per line that is not blank.
// A missing file holds none.
std::size_t count_cache_lines(const std::string& path) {
  std::ifstream in(path);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find_first_not_of(" \t\r") != std::string::npos) ++count;
  }
  return count;
}

std::string now_clock() {
  uint32_t s = va::DateTime::now().secs_of_day();
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

}  // namespace

int main(int argc, char** argv) {
  va::testserver::Options options;
  if (const char* env = std::getenv("VARAGENT_RELAY_URL")) options.relay_url = env;
  uint32_t interval = 5;
  uint32_t table_every = 15;
  std::string peers_file;
  std::string packets_file;
  std::string summary_file;
  std::string agent_cache_file;
  bool every_module = false;
  CLI::App app{"Demo server node: schedules one item of each kind and prints what the agent sends"};
  app.add_option("--relay", options.relay_url, "Relay URL (default: VARAGENT_RELAY_URL)");
  app.add_option("--interval", interval, "Run interval of the demo items in seconds")->capture_default_str();
  app.add_option("--table", table_every, "Seconds between tables of the latest values (0: none)")
      ->capture_default_str();
  app.add_option("--peers", peers_file, "JSON object with the peers' ports and demo accounts");
  app.add_option("--packets", packets_file, "File that receives every packet the agent sends");
  app.add_option("--summary", summary_file, "File that receives the account as JSON at the end");
  app.add_option("--agent-cache", agent_cache_file,
                 "The agent's event cache file, whose events are counted at the end (the agent stops first)");
  app.add_flag("--every-module", every_module, "Add Lua items that use every script module");
  CLI11_PARSE(app, argc, argv);
  if (options.relay_url.empty()) {
    fmt::print(stderr, "demo_server: no relay URL (--relay or VARAGENT_RELAY_URL)\n");
    return 2;
  }
  // Below four seconds the scheduler's one-second tick blurs one run into
  // the next and missing runs can no longer be told apart.
  if (interval < 4) interval = 4;

  va::Object peer_values;
  if (!peers_file.empty()) {
    std::ifstream in(peers_file);
    std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = Value::deserialize_json(json);
    if (!parsed || !parsed->as_object()) {
      fmt::print(stderr, "demo_server: {} does not hold a JSON object\n", peers_file);
      return 2;
    }
    peer_values = *parsed->as_object();
  }
  Plan plan = make_plan(Peers(std::move(peer_values)), interval, every_module, hold_closed_port());
  options.on_session = plan.packets;

  std::FILE* packets = packets_file.empty() ? nullptr : std::fopen(packets_file.c_str(), "w");

  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto server = va::testserver::TestServer::start(options);
  if (!server) {
    fmt::print(stderr, "demo_server: {}\n", server.error());
    return 1;
  }

  std::mutex mutex;
  va::demo::DemoLog log(plan.items);
  std::set<std::size_t> announced;  // sessions whose AgentAnnounce has arrived
  std::set<std::size_t> sessions;   // sessions that sent anything
  bool link_down = false;

  (*server)->on_receive([&](const va::testserver::Received& r) {
    const va::DateTime now = va::DateTime::now();
    std::lock_guard lock(mutex);
    if (packets) {
      fmt::print(packets, "{} session {}: {}\n", now.to_rfc3339(), r.session, va::testserver::describe(r));
      std::fflush(packets);
    }
    if (sessions.insert(r.session).second) log.session_started(now);
    if (!r.packet) return;
    const auto& payload = r.packet->payload;
    if (std::holds_alternative<msg::AgentAnnounce>(payload)) {
      const auto& a = std::get<msg::AgentAnnounce>(payload);
      announced.insert(r.session);
      va::testserver::print_line(fmt::format("{}  == session {}: agent {} on {} announced itself",
                                             now_clock(), r.session, a.uuid, a.hostname));
      return;
    }
    if (const auto* e = std::get_if<msg::Event>(&payload)) {
      // The agent resends its cache at the start of a session, before it announces itself.
      const bool cached = !announced.contains(r.session);
      va::testserver::print_line(log.record(e->event, now, cached));
    }
  });

  va::testserver::print_line(fmt::format("node {}", (*server)->node_id().to_hex()));
  {
    std::string names;
    for (const auto& item : plan.items) names += (names.empty() ? "" : ", ") + item.name;
    va::testserver::print_line(fmt::format("{}  == {} items, every {} s or {} s: {}", now_clock(),
                                           plan.items.size(), interval, interval * 2, names));
    for (const auto& why : plan.left_out) va::testserver::print_line(fmt::format("   left out: {}", why));
    // The kinds the agent accepts but that give nothing to watch here, and
    // the ones it refuses.
    va::testserver::print_line(
        "   not in the demo: AgentPing (the agent always answers \"Not in a server context\"), Host "
        "(accepted, "
        "sends nothing), and the kinds refused with \"not yet implemented\" (see the README)");
    for (const auto& item : plan.items) {
      if (item.fails_on_purpose)
        va::testserver::print_line(
            fmt::format("   fails on purpose: {}, to show what an error looks like", item.name));
    }
  }

  const auto table_period = std::chrono::seconds(table_every);
  auto next_table = std::chrono::steady_clock::now() + table_period;
  // The table is printed again only once an event has changed it: the last
  // periodic table often falls just before the end, and the account would
  // repeat it line for line.
  std::optional<std::size_t> table_shown_at;  // events delivered when the last table was printed
  std::string table_shown_clock;
  for (;;) {
    timespec wait{1, 0};
    int signal = sigtimedwait(&signals, nullptr, &wait);
    if (signal == SIGINT || signal == SIGTERM) break;
    std::lock_guard lock(mutex);
    if (signal == SIGUSR1 && !link_down) {
      link_down = true;
      log.link_cut(va::DateTime::now());
      va::testserver::print_line(fmt::format("{}  == link cut: the relay is stopped", now_clock()));
    } else if (signal == SIGUSR2 && link_down) {
      link_down = false;
      log.link_back(va::DateTime::now());
      va::testserver::print_line(
          fmt::format("{}  == link back: the relay runs again; the agent reconnects at its next attempt (it "
                      "retries every 5 s) "
                      "and sends its cache",
                      now_clock()));
    }
    if (table_every > 0 && std::chrono::steady_clock::now() >= next_table) {
      next_table += table_period;
      const std::size_t delivered = log.delivered();
      if (delivered != table_shown_at) {
        table_shown_at = delivered;
        table_shown_clock = now_clock();
        va::testserver::print_line(fmt::format("{}  == latest values\n{}", table_shown_clock, log.table()));
      }
    }
  }

  (*server)->stop();
  std::lock_guard lock(mutex);
  if (!agent_cache_file.empty()) log.left_in_agent_cache(count_cache_lines(agent_cache_file));
  const va::demo::Summary s = log.summary();
  if (s.delivered == table_shown_at) {
    va::testserver::print_line(
        fmt::format("{}  == account at the end (the latest values are those of the table at {} above)",
                    now_clock(), table_shown_clock));
  } else {
    va::testserver::print_line(fmt::format("{}  == account at the end\n{}", now_clock(), log.table()));
  }
  va::testserver::print_line(va::demo::account_text(s));
  std::string notes = va::demo::account_notes(s);
  notes.pop_back();  // print_line ends the line
  va::testserver::print_line(notes);
  for (const auto& name : s.silent_items) va::testserver::print_line("== no value from: " + name);
  if (!summary_file.empty()) std::ofstream(summary_file) << log.summary_json() << "\n";
  if (packets) std::fclose(packets);
  std::fflush(stdout);
  std::_Exit(0);
}
