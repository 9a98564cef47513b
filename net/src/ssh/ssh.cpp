#include "net/src/ssh/ssh.hpp"

#include <libssh/libssh.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "core/src/async/timeout.hpp"

namespace va::net {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// libssh may hold packets it has read but not yet handled, which no socket
// readiness announces; a short wake-up bounds such a stall.
constexpr auto kPollFallback = std::chrono::milliseconds(50);

// Everything one command holds, released in order on every way out.
struct Connection {
  ssh_session session = nullptr;
  ssh_channel channel = nullptr;
  std::optional<asio::posix::stream_descriptor> readiness;

  ~Connection() {
    if (channel) ssh_channel_free(channel);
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

  // Waits until the socket can make progress for what libssh wants next.
  asio::awaitable<void> wait() {
    int flags = ssh_get_poll_flags(session);
    auto what = (flags & SSH_WRITE_PENDING) ? asio::posix::stream_descriptor::wait_write
                                            : asio::posix::stream_descriptor::wait_read;
    co_await async::with_timeout(kPollFallback, readiness->async_wait(what, kTuple));
  }
};

}  // namespace

std::string SshClientError::display() const {
  switch (kind_) {
    case Kind::PasswordRejected: return "Password authentication failed";
    case Kind::Transport: return "Ssh error occured: " + text_;
    case Kind::NoExitStatus: return "The executed command didn't send an exit code";
    case Kind::HostKeyMismatch: return "Server check failed";
  }
  return {};
}

asio::awaitable<std::expected<std::string, SshClientError>> ssh_run_command(asio::ip::address address,
                                                                            uint16_t port, SshCommand command,
                                                                            HostKeyStore* keys) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  auto [cec] = co_await socket.async_connect({address, port}, kTuple);
  if (cec) co_return std::unexpected(SshClientError::transport(cec.message()));

  Connection c;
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
  ssh_options_set(c.session, SSH_OPTIONS_USER, command.username.c_str());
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
  if (keys && keys->check(host, port, presented) == HostKeyStore::Verdict::Mismatch) {
    co_return std::unexpected(SshClientError::host_key_mismatch());
  }

  while ((rc = ssh_userauth_password(c.session, nullptr, command.password.c_str())) == SSH_AUTH_AGAIN) {
    co_await c.wait();
  }
  if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL)
    co_return std::unexpected(SshClientError::password_rejected());
  if (rc != SSH_AUTH_SUCCESS) co_return std::unexpected(SshClientError::transport(c.error_text()));

  c.channel = ssh_channel_new(c.session);
  if (!c.channel) co_return std::unexpected(SshClientError::transport(c.error_text()));
  while ((rc = ssh_channel_open_session(c.channel)) == SSH_AGAIN) co_await c.wait();
  if (rc != SSH_OK) co_return std::unexpected(SshClientError::transport(c.error_text()));
  while ((rc = ssh_channel_request_exec(c.channel, command.command.c_str())) == SSH_AGAIN) co_await c.wait();
  if (rc != SSH_OK) {
    // A refused command: the server answers and closes without a status.
    if (ssh_is_connected(c.session)) co_return std::unexpected(SshClientError::no_exit_status());
    co_return std::unexpected(SshClientError::transport(c.error_text()));
  }

  std::string output;
  std::size_t error_bytes = 0;
  char buffer[16384];
  for (;;) {
    int n = ssh_channel_read_nonblocking(c.channel, buffer, sizeof buffer, 0);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
    } else {
      // Standard error is read so the server can go on, and not kept.
      int m = ssh_channel_read_nonblocking(c.channel, buffer, sizeof buffer, 1);
      if (m > 0) {
        error_bytes += static_cast<std::size_t>(m);
      } else {
        // A lost connection ends the reading as a close does.
        if (n == SSH_ERROR || m == SSH_ERROR || ssh_channel_is_closed(c.channel) ||
            !ssh_is_connected(c.session))
          break;
        co_await c.wait();
        // Handles what arrived (status, close) also after the end of data.
        ssh_channel_get_exit_status(c.channel);
        continue;
      }
    }
    if (output.size() + error_bytes > kSshOutputLimit) {
      co_return std::unexpected(SshClientError::transport("command output exceeds the limit of " +
                                                          std::to_string(kSshOutputLimit) + " bytes"));
    }
  }
  if (ssh_channel_get_exit_status(c.channel) < 0) co_return std::unexpected(SshClientError::no_exit_status());
  co_return output;
}

}  // namespace va::net
