// The update client loop's place in a run: spawned once by the agent run
// with the endpoint, the server's node id, the agent's version and a copy
// of the shutdown receiver; it ends by itself once the signal is set. This
// build keeps no update connection yet: the loop only waits for the signal.
#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "core/src/async/watch.hpp"
#include "transport/src/transport/endpoint.hpp"

namespace va::session {

asio::awaitable<void> update_client_loop(transport::Endpoint endpoint, transport::NodeId server,
                                         std::string version, async::ShutdownReceiver shutdown);

}  // namespace va::session
