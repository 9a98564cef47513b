// One session with the server, from the connection attempt to its end:
// connect to the server's node with the agent protocol, open one stream,
// resend the event cache, announce the agent, then serve the stream — one
// ready input per turn, starting from a random one: the shutdown signal,
// frames from the server, events from the scheduler, queued replies and the
// ping timer. Every packet that leaves goes through `send_packet`. The events
// written (and the packets of the cache's resend) are kept until the
// server's transport acknowledges them; however the session ends, those it
// has not acknowledged go to the event cache, oldest first. Log records use
// the target "agent::client" and print packets in their masked diagnostic
// form.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/src/session/context.hpp"
#include "agent/src/session/frames.hpp"
#include "core/src/async/watch.hpp"
#include "platform/src/sysinfo/sysinfo.hpp"
#include "protocol/src/wire/packet.hpp"
#include "transport/src/transport/endpoint.hpp"

namespace va::session {

using ReplySender = async::Sender<wire::Packet>;

// What the announce says about the machine; absent values get the fallbacks
// "Unknown" (host name), "unknown" (OS version) and "x86_64" (architecture).
struct HostInfo {
  std::optional<std::string> hostname;
  std::vector<platform::NetworkInterface> interfaces;
  std::optional<std::string> os_version;
  std::optional<std::string> cpu_arch;
};

// The real values of this machine.
HostInfo gather_host_info();

// Every IPv4 address that is not a loopback address, interface by interface
// in the reader's order, as dotted decimal text; IPv6 addresses are left out.
std::vector<std::string> announce_addresses(const std::vector<platform::NetworkInterface>& interfaces);
wire::msg::AgentAnnounce build_announce(const std::string& uuid, const HostInfo& host);

// Lets the client connect loop abandon a running session: the session ends
// at its next wait without a record of its own, and a write it is blocked in
// fails because the connection is closed (code 0, reason "Shutdown").
class SessionControl {
 public:
  SessionControl();
  void abandon();
  async::WatchReceiver<bool> watcher() const { return rx_; }
  bool abandoned() const;
  // The session's connection, so that abandon() can close it.
  void attach(transport::Connection connection, asio::any_io_executor ex);
  void detach();

 private:
  async::WatchSender<bool> tx_;
  async::WatchReceiver<bool> rx_;
  mutable std::mutex mutex_;
  bool abandoned_ = false;
  std::optional<transport::Connection> connection_;
  std::optional<asio::any_io_executor> ex_;
};

struct SessionOptions {
  std::chrono::steady_clock::duration ping_period = std::chrono::seconds(10);
  // Tests replace the machine's values.
  std::function<HostInfo()> host_info;
};

// Logs DEBUG "Sending packet: {:?}", encodes the packet (Encoding error:
// nothing is written; TooLarge for a packet past the frame limit, which the
// caller may replace, see client::replace_oversized) and writes it as one
// flushed frame (Io error).
asio::awaitable<ClientResult> send_packet(FramedWriter& writer, const wire::Packet& packet);

// Success only when the shutdown signal ended the session (after closing the
// connection with code 0 and reason "Shutdown"); otherwise the ClientError
// that ended it.
asio::awaitable<ClientResult> run_session(transport::Endpoint endpoint, transport::NodeId server,
                                          ClientContext& context, async::ShutdownReceiver shutdown,
                                          std::shared_ptr<SessionControl> control = nullptr,
                                          SessionOptions options = {});

// Turns one packet from the server into scheduler commands, a test-source
// task or a reply pushed into `replies`. Only GetLastRunAt and GetNextRunAt
// wait (for the scheduler's answer); `abandon`, when given, ends that wait.
asio::awaitable<void> handle_message(wire::Packet packet, ClientContext& context, const ReplySender& replies,
                                     async::WatchReceiver<bool>* abandon = nullptr);

// Runs a source once through the scheduler and answers the request with
// Events (or Error "SourceCreateError: ...") through `replies`.
asio::awaitable<void> test_source_task(std::optional<uint64_t> request_id, SourceType source_type,
                                       Object source_args, Object map, ConfigTree config_tree,
                                       SchedulerHandle scheduler, ReplySender replies);

}  // namespace va::session
