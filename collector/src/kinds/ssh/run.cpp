/*
 * Runs the Ssh kind either as one command on a single host or as the same command on every address
 * in the discovery ranges. A single-host run resolves the name, runs the command under the
 * "ssh.timeout" limit and reports the decoded output once. A discovery run gives discover_ranges a
 * per-address probe, and that probe emits a NetworkDiscoveryEvent only for addresses that
 * answered. Host keys are checked against the store set by set_ssh_host_key_store, or against the
 * shared store when none is set.
 */
#include "collector/src/kinds/ssh/run.hpp"

#include <atomic>
#include <memory>

#include "collector/src/kinds/discovery/discover.hpp"
#include "core/src/async/timeout.hpp"
#include "net/src/dns/resolver.hpp"
#include "net/src/probe/probe.hpp"
#include "net/src/ssh/ssh.hpp"

namespace va {

namespace {

// It is stored with release and loaded with acquire, so a store set before a run is seen by the
// tasks that run spawns. Null selects the shared store.
std::atomic<net::HostKeyStore*> key_store{nullptr};

net::HostKeyStore* keys() {
  auto* store = key_store.load(std::memory_order_acquire);
  return store ? store : &net::HostKeyStore::shared();
}

net::SshCommand command_of(const SshArgs& args) {
  return {std::string(args.username.view()), std::string(args.password.view()),
          std::string(args.command.view())};
}

// Each error is prefixed with its stage, DNS or SSH, so the reported text shows which step failed.
// The output is decoded lossily, so bytes that do not decode do not fail the run.
asio::awaitable<net::probe::ProbeResult> ssh_body(std::string host, uint16_t port, net::SshCommand command) {
  auto address = co_await net::resolve_host(std::move(host));
  if (!address) co_return std::unexpected("DNS error: " + address.error().display());
  auto output = co_await net::ssh_run_command(*address, port, std::move(command), keys());
  if (!output) co_return std::unexpected("SSH error: " + output.error().display());
  co_return Value::from_string(net::probe::decode_lossy(*output));
}

// One address of a discovery run: the same road without name resolution.
// Bounded by "ssh.timeout" (read by the run), so a silent device cannot hold
// its batch, and with it the whole run, for ever.
asio::awaitable<void> ssh_discover_address(asio::ip::address address, uint16_t port, net::SshCommand command,
                                           uint64_t timeout, MessageEmitter emitter) {
  // A timeout gives an empty outer result and an SSH failure gives an error inner result. In both
  // cases the address is skipped without a report, so only devices that ran the command are
  // emitted.
  auto output = co_await async::with_timeout(net::probe::limit_from_seconds(timeout),
                                             net::ssh_run_command(address, port, std::move(command), keys()));
  if (output && *output) {
    emitter.emit(Event(NetworkDiscoveryEvent{emitter.item_id(), address,
                                             Value::from_string(net::probe::decode_lossy(**output))}));
  }
}

asio::awaitable<void> ssh_discovery_task(std::vector<StringWithVars> ranges, SshArgs args, uint64_t timeout,
                                         MessageEmitter emitter) {
  // The command is built once and shared, so each probe copy holds a pointer; each call still gets
  // its own copy of the command.
  auto command = std::make_shared<const net::SshCommand>(command_of(args));
  const uint16_t port = args.port.value_or(22);
  DiscoveryProbe probe = [command, port, timeout](asio::ip::address address, MessageEmitter e) {
    return ssh_discover_address(address, port, *command, timeout, std::move(e));
  };
  co_await discover_ranges(std::move(ranges), std::move(emitter), std::move(probe));
}

}  // namespace

void set_ssh_host_key_store(net::HostKeyStore* store) {
  key_store.store(store, std::memory_order_release);
}

std::expected<void, SourceError> run_ssh(SshArgs args, const VarScope& scope, MessageEmitter emitter) {
  const uint64_t timeout = net::probe::seconds_setting(scope, "ssh.timeout", 5);
  const Text address = net::probe::text_setting(scope, "net.address");
  // Discovery is chosen whenever ranges are present. The ranges are moved out and the field is
  // reset, so the args handed to the task no longer hold them.
  if (args.discover_ip_ranges) {
    auto ranges = std::move(*args.discover_ip_ranges);
    args.discover_ip_ranges.reset();
    net::probe::spawn_task(
        ssh_discovery_task(std::move(ranges), std::move(args), timeout, std::move(emitter)));
    return {};
  }
  // The host is rendered here too, so a run started without a render still
  // expands it.
  std::string host(args.host ? args.host->render(scope).view() : address.view());
  // The whole run, name resolution included, is bounded by one limit. Port 22 is used when the
  // item gives no port.
  net::probe::spawn_task(net::probe::report_within(
      net::probe::limit_from_seconds(timeout),
      ssh_body(std::move(host), args.port.value_or(22), command_of(args)), std::move(emitter)));
  return {};
}

}  // namespace va
