// The agent's update client. Beside the monitoring session it keeps a second
// connection to the server node on the protocol "varnel/update/0" and asks
// every 5 s whether a newer build exists for its executable name, target
// triple and version. An offered build is streamed into "<executable>.update"
// next to the running executable (mode 0755), hashed with SHA-256 as it
// arrives, and, when the digest equals the server's, started detached with
// the argument "update" and the variables PID and EXE; that process replaces
// the executable (see update/src/handover). A mismatching download is
// deleted. The loop reconnects 5 s after a failed session and ends as soon as
// the shutdown signal fires, whether in a session or in the reconnect pause.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/src/async/watch.hpp"
#include "transport/src/transport/endpoint.hpp"
#include "update/src/client/client_error.hpp"
#include "update/src/client/message.hpp"
#include "update/src/client/paths.hpp"

namespace va::update {

inline constexpr std::string_view kClientTarget = "update::client";

using SpawnFunction =
    std::function<std::expected<void, std::error_code>(const std::string&, const std::vector<std::string>&)>;

struct ClientOptions {
  // The pause between requests and the pause before reconnecting.
  std::chrono::milliseconds pause{5'000};
  std::chrono::milliseconds reconnect{5'000};
  // Where the running executable is (tests point it into a folder of their
  // own) and how the hand-over is started; empty means the real ones.
  std::function<std::expected<std::filesystem::path, std::error_code>()> executable;
  SpawnFunction spawn;
};

// One update connection, from its connect to its first error; it never ends
// otherwise.
asio::awaitable<std::expected<void, UpdateClientError>> update_session(transport::Endpoint endpoint,
                                                                       transport::NodeId server,
                                                                       std::string version,
                                                                       ClientOptions options = {});

// Runs sessions until the shutdown receiver reports a change or closure.
asio::awaitable<void> update_client_loop(transport::Endpoint endpoint, transport::NodeId server,
                                         std::string version, async::ShutdownReceiver shutdown,
                                         ClientOptions options = {});

// Logs and starts the hand-over process for the downloaded file.
std::expected<void, std::error_code> start_update_process(const std::filesystem::path& target,
                                                          const SpawnFunction& spawn = {});

// Starts `program` with `args`, detached, with PID (this process's id) and
// EXE (the running executable's full path, empty when unknown) added to its
// environment and NOTIFY_SOCKET removed; does not wait for it.
std::expected<void, std::error_code> spawn_update_process(const std::string& program,
                                                          const std::vector<std::string>& args);

}  // namespace va::update
