#include "agent/src/session/agent_run.hpp"

#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <csignal>
#include <system_error>

#include "agent/src/server_address/server_address.hpp"
#include "agent/src/session/stop_bound.hpp"
#include "agent/src/session/version.hpp"
#include "core/src/async/oneshot.hpp"
#include "core/src/async/runtime.hpp"
#include "core/src/async/select.hpp"
#include "core/src/log/log.hpp"
#include "net/src/http/client.hpp"
#include "net/src/probe/once.hpp"
#include "net/src/ssh/host_keys.hpp"
#include "script/src/runtime/runner.hpp"
#include "snmp/src/client/client.hpp"
#include "transport/src/transport/relay_url.hpp"
#include "update/src/client/client.hpp"

namespace va::session {
namespace {

constexpr std::string_view T = kServiceTarget;

// The agent's runtime threads. Its tasks only wait (scripts, blocking calls
// and the HTTP client have threads of their own), and the work between waits
// is short, so a thread per core mostly buys wake-ups of idle threads for
// every hand-over between tasks: two threads keep a second one ready should
// one be busy, at half the CPU time of one per core under a steady load.
constexpr std::size_t kRuntimeThreads = 2;

asio::awaitable<void> client_task(transport::Endpoint endpoint, transport::NodeId server, std::string uuid,
                                  async::ShutdownReceiver shutdown, ClientOptions options,
                                  std::shared_ptr<ClientControl> control, async::OneShotSender<bool> done) {
  co_await run_client(std::move(endpoint), server, std::move(uuid), std::move(shutdown), std::move(options),
                      std::move(control));
  (void)std::move(done).send(true);
}

asio::awaitable<void> update_task(transport::Endpoint endpoint, transport::NodeId server,
                                  async::ShutdownReceiver shutdown, async::OneShotSender<bool> done) {
  co_await update::update_client_loop(std::move(endpoint), server, std::string(AGENT_VERSION),
                                      std::move(shutdown));
  (void)std::move(done).send(true);
}

}  // namespace

std::string ServiceError::display() const {
  switch (kind_) {
    case Kind::ConfigLoad: return "Failed to load config file: " + detail_;
    case Kind::MissingUuid: return "No UUID specified in config";
    case Kind::MissingNodeId: return "No node ID specified in config";
    case Kind::InvalidNodeId: return "Failed to parse node ID: " + detail_;
    case Kind::Runtime: return "Failed to create async runtime: " + detail_;
    case Kind::Bind: return "Failed to bind endpoint: " + detail_;
  }
  return detail_;
}

asio::awaitable<ServiceResult> run_agent(std::string uuid, transport::NodeId server,
                                         async::ShutdownSender shutdown_tx,
                                         async::ShutdownReceiver shutdown_rx, AgentOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto relay = transport::RelayUrl::parse(agent::relay_url_text());
  if (!relay) co_return std::unexpected(ServiceError::bind("invalid relay URL: " + relay.error()));
  transport::EndpointConfig config;
  config.relays.push_back(*relay);
  config.resolve = &agent::resolve_relay_host;
  auto endpoint = transport::Endpoint::bind(ex, std::move(config));
  if (!endpoint) co_return std::unexpected(ServiceError::bind(endpoint.error().display()));

  auto [update_done_tx, update_done_rx] = async::oneshot<bool>();
  async::spawn(ex, update_task(*endpoint, server, shutdown_rx, std::move(update_done_tx)));

  // The console interrupt: a flag the signal handler sets. Its sending side
  // stays here, so the branch never completes when no listener could be
  // installed.
  auto [interrupt_tx, interrupt_rx] = async::watch(false);
  if (options.interrupt) interrupt_rx = *options.interrupt;
  std::optional<asio::signal_set> sigint;
  if (options.console_interrupt && !options.interrupt) {
    sigint.emplace(ex);
    std::error_code ec;
    if (options.add_interrupt) {
      ec = options.add_interrupt(*sigint);
    } else {
      sigint->add(SIGINT, ec);
    }
    if (ec) {
      log::warn(T, "Failed to listen for the console interrupt, running without it: {}", ec.message());
      sigint.reset();
    } else {
      sigint->async_wait([tx = interrupt_tx](const std::error_code& error, int) {
        if (error) return;
        arm_stop_bound();
        tx.send(true);
      });
    }
  }

  auto control = std::make_shared<ClientControl>();
  auto [done_tx, done_rx] = async::oneshot<bool>();
  async::spawn(
      ex, client_task(*endpoint, server, uuid, shutdown_rx, options.client, control, std::move(done_tx)));

  auto outcome = co_await async::select(done_rx, interrupt_rx);
  if (outcome.index() == 1) {
    control->abandon();
    co_await done_rx.recv();
    log::info(T, "Received SIGINT");
    shutdown_tx.send(true);
    log::info(T, "Exiting...");
  }
  if (sigint) {
    std::error_code ignored;
    sigint->cancel(ignored);
  }
  // The signal is set by now, and the update loop watches it in every wait:
  // it ends at once. Waiting for it keeps it from outliving the run (and the
  // runtime it runs on) and from racing the endpoint's close.
  stop_step("the update client loop");
  co_await update_done_rx.recv();
  stop_step("the endpoint's close");
  co_await endpoint->close();
  co_return ServiceResult();
}

ServiceResult run_service(async::ShutdownSender shutdown_tx, async::ShutdownReceiver shutdown_rx,
                          AgentOptions options) {
  auto config = options.load_config ? options.load_config() : agent::load_config();
  if (!config) return std::unexpected(ServiceError::config_load(config.error()));
  if (!config->uuid) return std::unexpected(ServiceError::missing_uuid());
  if (!config->server_node_id) return std::unexpected(ServiceError::missing_node_id());
  auto server = agent::parse_node_id(*config->server_node_id);
  if (!server) return std::unexpected(ServiceError::invalid_node_id(server.error()));

  // The SSH host keys are read now, by their store's own thread, so that
  // the first SSH item finds them read.
  (void)net::HostKeyStore::shared();

  std::optional<async::Runtime> runtime;
  try {
    runtime.emplace(kRuntimeThreads);
  } catch (const std::system_error& e) {
    return std::unexpected(ServiceError::runtime(e.code().message()));
  }
  auto result = runtime->block_on(
      run_agent(*config->uuid, *server, std::move(shutdown_tx), std::move(shutdown_rx), std::move(options)));
  stop_shared_work(*runtime);
  stop_step("the end of the runtime");
  runtime.reset();
  return result;
}

void stop_shared_work(async::Runtime& runtime) {
  // The order of the stop, after `run_agent` has ended the session (with the
  // client loop's scheduler handle and event cache), the update loop and the
  // endpoint. Every long-lived client and task is ended here, and none is
  // left to the static destructors. First every thread stops, then the
  // objects go: a context is destroyed only once no thread can hand it a
  // completion any more.
  // 1. The script thread: busy jobs are interrupted, its loop stops and the
  //    blocking pool's calls are waited for.
  stop_step("the script thread");
  script::ScriptRunner::stop();
  // 2. The sources' SNMP client: no new one is made, its sockets are closed
  //    and its receive tasks (on the runtime) have ended.
  stop_step("the sources' SNMP client");
  runtime.block_on(snmp::close_source_snmp_client());
  // 3. The runtime's threads: the scheduler loop, the runs in progress, the
  //    log clean-up and any test-source task stop where they wait.
  stop_step("the runtime's threads");
  runtime.shutdown();
  //    The sources' SNMP requests that were still waiting are dropped now
  //    that nothing runs them, so their frames go with the runtime.
  stop_step("the sources' SNMP requests");
  snmp::release_source_snmp_client();
  // 4. The threads that hand completions to the runtime and the script
  //    thread: the HTTP transfer loop, then the background context of the
  //    resolver and the ICMP clients. Both stay, idle, for the rest of the
  //    process: tasks of the other contexts hold their objects, whose sockets
  //    must outlive those tasks.
  stop_step("the HTTP transfer loop");
  net::http::stop_transfers();
  stop_step("the background context of the resolver and the ICMP clients");
  net::probe::stop_background();
  // 5. The script thread's jobs, the scripts' SNMP client and the cache go on
  //    that thread; the runtime (the caller's next step) goes last.
  stop_step("the script thread's jobs");
  script::ScriptRunner::release();
}

}  // namespace va::session
