#include "net/src/ssh/ssh.hpp"

#include <libssh/libssh.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

#include "core/src/async/timeout.hpp"

namespace va::net {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// libssh may hold packets it has read but not yet handled, which no socket
// readiness announces; a short wake-up bounds such a stall.
constexpr auto kPollFallback = std::chrono::milliseconds(50);

// Waits until `fd` can make progress for what `session` wants next.
asio::awaitable<void> wait_on(ssh_session session, asio::posix::stream_descriptor& readiness) {
  int flags = ssh_get_poll_flags(session);
  auto what = (flags & SSH_WRITE_PENDING) ? asio::posix::stream_descriptor::wait_write
                                          : asio::posix::stream_descriptor::wait_read;
  co_await async::with_timeout(kPollFallback, readiness.async_wait(what, kTuple));
}

// The channel of one command, freed on every way out.
struct Channel {
  ssh_channel channel = nullptr;
  ~Channel() {
    if (channel) ssh_channel_free(channel);
  }
};

}  // namespace

std::string SshClientError::display() const {
  switch (kind_) {
    case Kind::PasswordRejected: return "Password authentication failed";
    case Kind::Transport:
    case Kind::OutputTooLarge: return "Ssh error occured: " + text_;
    case Kind::NoExitStatus: return "The executed command didn't send an exit code";
    case Kind::HostKeyMismatch: return "Server check failed";
  }
  return {};
}

// The session and the socket, released in order.
struct SshConnection::Impl {
  ssh_session session = nullptr;
  std::optional<asio::posix::stream_descriptor> readiness;

  ~Impl() {
    if (session) {
      // libssh closes a socket it was given only on its own error paths
      // (it then forgets it); one it still holds stays ours to close.
      socket_t held = ssh_get_fd(session);
      ssh_disconnect(session);
      ssh_free(session);
      if (held != SSH_INVALID_SOCKET) ::close(held);
    }
  }

  std::string error_text() const { return ssh_get_error(session); }
  asio::awaitable<void> wait() { return wait_on(session, *readiness); }
};

SshConnection::SshConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SshConnection::~SshConnection() = default;

asio::awaitable<std::expected<std::shared_ptr<SshConnection>, SshClientError>> ssh_connect(
    asio::ip::address address, uint16_t port, std::string username, std::string password,
    HostKeyStore* keys) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  auto [cec] = co_await socket.async_connect({address, port}, kTuple);
  if (cec) co_return std::unexpected(SshClientError::transport(cec.message()));

  auto impl = std::make_unique<SshConnection::Impl>();
  auto& c = *impl;
  c.session = ssh_new();
  if (!c.session) co_return std::unexpected(SshClientError::transport("out of memory"));
  int waiting_fd = ::dup(socket.native_handle());
  if (waiting_fd < 0) co_return std::unexpected(SshClientError::transport("cannot watch the socket"));
  c.readiness.emplace(ex, waiting_fd);
  socket_t fd = socket.release();
  const std::string host = address.to_string();
  bool no_config = false;
  ssh_options_set(c.session, SSH_OPTIONS_FD, &fd);
  ssh_options_set(c.session, SSH_OPTIONS_HOST, host.c_str());
  ssh_options_set(c.session, SSH_OPTIONS_PROCESS_CONFIG, &no_config);
  // The library would read the account's known-hosts files (in its home,
  // which may share a disk that stops answering with the data folder) on
  // this thread to order its host-key algorithms; the agent keeps its own
  // table, and the order stays the library's default.
  ssh_options_set(c.session, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(c.session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(c.session, SSH_OPTIONS_USER, username.c_str());
  ssh_set_blocking(c.session, 0);

  int rc;
  while ((rc = ssh_connect(c.session)) == SSH_AGAIN) co_await c.wait();
  if (rc != SSH_OK) co_return std::unexpected(SshClientError::transport(c.error_text()));

  // The key is checked before the password leaves the agent.
  ssh_key server_key = nullptr;
  if (ssh_get_server_publickey(c.session, &server_key) != SSH_OK) {
    co_return std::unexpected(SshClientError::transport(c.error_text()));
  }
  char* b64 = nullptr;
  HostKey presented{ssh_key_type_to_char(ssh_key_type(server_key)), {}};
  if (ssh_pki_export_pubkey_base64(server_key, &b64) == SSH_OK && b64) {
    presented.key = b64;
    ssh_string_free_char(b64);
  }
  ssh_key_free(server_key);
  if (keys) {
    auto verdict = co_await keys->check(host, port, std::move(presented));
    if (!verdict) co_return std::unexpected(SshClientError::transport(std::move(verdict.error())));
    if (*verdict == HostKeyStore::Verdict::Mismatch)
      co_return std::unexpected(SshClientError::host_key_mismatch());
  }

  while ((rc = ssh_userauth_password(c.session, nullptr, password.c_str())) == SSH_AUTH_AGAIN) {
    co_await c.wait();
  }
  if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL)
    co_return std::unexpected(SshClientError::password_rejected());
  if (rc != SSH_AUTH_SUCCESS) co_return std::unexpected(SshClientError::transport(c.error_text()));
  co_return std::make_shared<SshConnection>(std::move(impl));
}

asio::awaitable<std::expected<std::string, SshClientError>> ssh_exec(
    std::shared_ptr<SshConnection> connection, std::string command, std::size_t limit,
    std::shared_ptr<GrowthCharge> charge) {
  auto& c = connection->impl();
  if (!ssh_is_connected(c.session)) co_return std::unexpected(SshClientError::transport(c.error_text()));
  Channel ch;
  ch.channel = ssh_channel_new(c.session);
  if (!ch.channel) co_return std::unexpected(SshClientError::transport(c.error_text()));
  int rc;
  while ((rc = ssh_channel_open_session(ch.channel)) == SSH_AGAIN) co_await c.wait();
  if (rc != SSH_OK) co_return std::unexpected(SshClientError::transport(c.error_text()));
  while ((rc = ssh_channel_request_exec(ch.channel, command.c_str())) == SSH_AGAIN) co_await c.wait();
  if (rc != SSH_OK) {
    // A refused command: the server answers and closes without a status.
    if (ssh_is_connected(c.session)) co_return std::unexpected(SshClientError::no_exit_status());
    co_return std::unexpected(SshClientError::transport(c.error_text()));
  }

  std::string output;
  std::size_t error_bytes = 0;
  char buffer[16384];
  for (;;) {
    int n = ssh_channel_read_nonblocking(ch.channel, buffer, sizeof buffer, 0);
    if (n > 0) {
      if (!charged_append(output, std::string_view(buffer, static_cast<std::size_t>(n)), charge.get()))
        co_return std::unexpected(SshClientError::output_too_large(limit));
    } else {
      // Standard error is read so the server can go on, and not kept.
      int m = ssh_channel_read_nonblocking(ch.channel, buffer, sizeof buffer, 1);
      if (m > 0) {
        error_bytes += static_cast<std::size_t>(m);
      } else {
        // A lost connection ends the reading as a close does.
        if (n == SSH_ERROR || m == SSH_ERROR || ssh_channel_is_closed(ch.channel) ||
            !ssh_is_connected(c.session))
          break;
        co_await c.wait();
        // Handles what arrived (status, close) also after the end of data.
        ssh_channel_get_exit_status(ch.channel);
        continue;
      }
    }
    if (output.size() + error_bytes > limit)
      co_return std::unexpected(SshClientError::output_too_large(limit));
  }
  if (ssh_channel_get_exit_status(ch.channel) < 0)
    co_return std::unexpected(SshClientError::no_exit_status());
  co_return output;
}

asio::awaitable<std::expected<std::string, SshClientError>> ssh_run_command(asio::ip::address address,
                                                                            uint16_t port, SshCommand command,
                                                                            HostKeyStore* keys) {
  auto connection =
      co_await ssh_connect(address, port, std::move(command.username), std::move(command.password), keys);
  if (!connection) co_return std::unexpected(connection.error());
  co_return co_await ssh_exec(std::move(*connection), std::move(command.command));
}

}  // namespace va::net
