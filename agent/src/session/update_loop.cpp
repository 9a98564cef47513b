#include "agent/src/session/update_loop.hpp"

#include "core/src/log/log.hpp"

namespace va::session {

asio::awaitable<void> update_client_loop(transport::Endpoint endpoint, transport::NodeId server,
                                         std::string version, async::ShutdownReceiver shutdown) {
  (void)server;
  (void)version;
  co_await shutdown.changed();
  log::info("update::client", "Termination signal received, exiting");
  // The endpoint clone is released here, with the loop.
  endpoint = transport::Endpoint();
}

}  // namespace va::session
