/*
 * Runs the ICMP kinds. run_icmp_ping and run_icmp_ping_time read their settings under "icmp.up."
 * or "icmp.time.", pick the target, and spawn a task on the ping executor that reports a bool or a
 * number within the timeout from the settings. When discover_ip_ranges is given, IcmpPing instead
 * hands its ranges to the shared discovery loop, with keep_probeable dropping the families that
 * have no client and icmp_discover_address probing each address. Every ping obtains its client
 * through client_source, which set_icmp_client_source can replace. Debug texts of the arguments
 * are built only when trace logging for "source.icmp" is on.
 */
#include "collector/src/kinds/icmp/run.hpp"

#include <fmt/format.h>

#include <atomic>
#include <memory>

#include "collector/src/kinds/discovery/discover.hpp"
#include "core/src/log/log.hpp"
#include "core/src/value/debug_quote.hpp"
#include "net/src/probe/probe.hpp"

namespace va {

namespace {

// Written with release and read with acquire, so a source set on one thread is seen by pings
// started on others; it starts at the shared ping client.
std::atomic<net::ClientSource> client_source{&net::shared_ping_client};

net::ClientSource clients() {
  return client_source.load(std::memory_order_acquire);
}

// Wraps the quoted template text in Some(...), or gives None when the template is absent.
std::string optional_template_debug(const std::optional<StringWithVars>& t) {
  if (!t) return "None";
  std::string out = "Some(";
  write_debug_quoted(out, t->view());
  return out + ")";
}

std::string optional_size_debug(const std::optional<uint16_t>& size) {
  // For example, a size of 64 gives Some(64).
  return size ? fmt::format("Some({})", *size) : "None";
}

asio::awaitable<net::probe::ProbeResult> ping_up_body(std::string target, net::PingParams params,
                                                      std::string debug) {
  auto up = co_await net::icmp_ping_up(std::move(target), params, std::move(debug), clients());
  if (!up) co_return std::unexpected(up.error().display());
  co_return Value::from_bool(*up);
}

asio::awaitable<net::probe::ProbeResult> ping_time_body(std::string target, net::PingParams params,
                                                        std::string debug) {
  auto ms = co_await net::icmp_ping_time(std::move(target), params, std::move(debug), clients());
  if (!ms) co_return std::unexpected(ms.error().display());
  co_return Value::from_f64(*ms);
}

template <typename Args>
std::string trace_debug(std::string (*debug)(const Args&), const Args& args) {
  // Skips building the text when trace logging for "source.icmp" is off; the ping then gets an
  // empty string.
  return log::enabled(log::Level::Trace, "source.icmp") ? debug(args) : std::string();
}

}  // namespace

void set_icmp_client_source(net::ClientSource source) {
  // A null source restores the shared ping client, so clients() never yields null.
  client_source.store(source ? source : &net::shared_ping_client, std::memory_order_release);
}

IcmpSettings read_icmp_settings(const VarScope& scope, std::string_view prefix) {
  // With the prefix "icmp.up.", for example, the timeout is read from "icmp.up.timeout", while the
  // address always comes from "net.address" whatever the prefix.
  const std::string p(prefix);
  IcmpSettings s;
  s.timeout = net::probe::seconds_setting(scope, p + "timeout", 60);
  s.address = net::probe::text_setting(scope, "net.address");
  s.packet_timeout = net::probe::seconds_setting(scope, p + "packet_timeout", 2);
  s.interval_ms = net::probe::int_setting<uint32_t>(scope, p + "interval_ms", 1000);
  s.packet_size = net::probe::int_setting<uint16_t>(scope, p + "packet_size", 32);
  s.num_packets = net::probe::int_setting<uint16_t>(scope, p + "num_packets", 3);
  return s;
}

net::PingParams ping_params(std::optional<uint16_t> size, const IcmpSettings& settings) {
  // Only the packet size can come from the item; the packet timeout, packet count and interval all
  // come from the settings.
  return {size.value_or(settings.packet_size), settings.packet_timeout, settings.num_packets,
          settings.interval_ms};
}

net::PingParams discovery_ping_params(const IcmpPing& args) {
  // Discovery does not use the settings: size defaults to 32, the packet timeout is fixed at 2,
  // and the packet count and interval are the item's own.
  return {args.size.value_or(32), 2, args.packets, args.interval};
}

std::string icmp_ping_debug(const IcmpPing& a) {
  std::string ranges = "None";
  if (a.discover_ip_ranges) {
    // Renders the list as Some([a, b]), with each range text quoted and the entries separated by
    // ", ".
    ranges = "Some([";
    for (std::size_t i = 0; i < a.discover_ip_ranges->size(); ++i) {
      if (i) ranges += ", ";
      write_debug_quoted(ranges, (*a.discover_ip_ranges)[i].view());
    }
    ranges += "])";
  }
  return fmt::format(
      "IcmpPing {{ target: {}, packets: {}, interval: {}, size: {}, timeout: {}s, discover_ip_ranges: {} }}",
      optional_template_debug(a.target), a.packets, a.interval, optional_size_debug(a.size), a.timeout,
      ranges);
}

std::string icmp_ping_time_debug(const IcmpPingTime& a) {
  return fmt::format("IcmpPingTime {{ target: {}, packets: {}, interval: {}, size: {}, timeout: {}s }}",
                     optional_template_debug(a.target), a.packets, a.interval, optional_size_debug(a.size),
                     a.timeout);
}

std::expected<void, SourceError> run_icmp_ping(IcmpPing args, const VarScope& scope, MessageEmitter emitter) {
  const IcmpSettings settings = read_icmp_settings(scope, "icmp.up.");
  // Falls back to the "net.address" setting when the item has no target.
  std::string target = args.target ? std::string(args.target->view()) : settings.address.str();
  if (args.discover_ip_ranges) {
    // The ranges are moved out and the field is reset, so the argument copy made for each probed
    // address does not carry the whole list; the trace text of those probes then shows None for
    // it.
    auto ranges = std::move(*args.discover_ip_ranges);
    args.discover_ip_ranges.reset();
    // This task is not wrapped in report_within, so settings.timeout does not bound a discovery
    // run.
    net::probe::spawn_task(net::ping_executor(),
                           icmp_discovery_task(std::move(ranges), std::move(args), std::move(emitter)));
    return {};
  }
  net::probe::spawn_task(
      net::ping_executor(),
      net::probe::report_within(net::probe::limit_from_seconds(settings.timeout),
                                ping_up_body(std::move(target), ping_params(args.size, settings),
                                             trace_debug(&icmp_ping_debug, args)),
                                std::move(emitter)));
  return {};
}

std::expected<void, SourceError> run_icmp_ping_time(IcmpPingTime args, const VarScope& scope,
                                                    MessageEmitter emitter) {
  const IcmpSettings settings = read_icmp_settings(scope, "icmp.time.");
  std::string target = args.target ? std::string(args.target->view()) : settings.address.str();
  net::probe::spawn_task(
      net::ping_executor(),
      net::probe::report_within(net::probe::limit_from_seconds(settings.timeout),
                                ping_time_body(std::move(target), ping_params(args.size, settings),
                                               trace_debug(&icmp_ping_time_debug, args)),
                                std::move(emitter)));
  return {};
}

asio::awaitable<void> icmp_discover_address(asio::ip::address address, IcmpPing args,
                                            MessageEmitter emitter) {
  auto found = co_await net::ping_up_address(address, discovery_ping_params(args),
                                             trace_debug(&icmp_ping_debug, args), clients());
  // Only an address that answered is reported; ping errors and silent addresses emit nothing.
  if (found && *found)
    emitter.emit(Event(NetworkDiscoveryEvent{emitter.item_id(), address, Value::from_bool(true)}));
}

namespace {

std::vector<net::AddressRange> keep_probeable(std::vector<net::AddressRange> ranges,
                                              const MessageEmitter& emitter) {
  // One flag per family: each family whose client cannot be obtained is reported once, however
  // many ranges it has.
  bool v4_failed = false;
  bool v6_failed = false;
  for (const auto& r : ranges) {
    bool& failed = r.is_v6() ? v6_failed : v4_failed;
    if (failed) continue;
    // A family whose client was obtained is asked again for each of its later ranges; only a
    // failure stops the asking.
    if (auto client = clients()(r.is_v6() ? net::IpFamily::V6 : net::IpFamily::V4); !client) {
      failed = true;
      emitter.error(client.error());
    }
  }
  // Example: for [v4 A, v6 B, v4 C] with no V6 client, one error is sent and [A, C] remain.
  std::erase_if(ranges, [&](const net::AddressRange& r) { return r.is_v6() ? v6_failed : v4_failed; });
  return ranges;
}

}  // namespace

asio::awaitable<void> icmp_discovery_task(std::vector<StringWithVars> ranges, IcmpPing args,
                                          MessageEmitter emitter) {
  // One const record is shared by every copy of the probe, and discover_ranges copies the probe
  // for each address.
  auto shared_args = std::make_shared<const IcmpPing>(std::move(args));
  DiscoveryProbe probe = [shared_args](asio::ip::address address, MessageEmitter e) {
    return icmp_discover_address(address, *shared_args, std::move(e));
  };
  // keep_probeable runs after the address-limit check and before any probe starts.
  co_await discover_ranges(std::move(ranges), std::move(emitter), std::move(probe), &keep_probeable);
}

}  // namespace va
